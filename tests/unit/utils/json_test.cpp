#include "internals/utils/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internals/auth/bodies.hpp"
#include "internals/http/reply.hpp"
#include "tests/unit/utils/parse.hpp"

namespace {

using utils_test::Parse;
using utils_test::Visible;

// Status, the Content-Type values and the body as the server would send them.
struct Reply {
  int status;
  std::vector<std::string> content_type;
  std::string body;
};

Reply Sent(const http::Reply& w) {
  const auto* values = w.final_header().Values("Content-Type");
  return {w.status(), values ? *values : std::vector<std::string>{}, w.body()};
}

const std::vector<std::string> kJson{"application/json"};

TEST(WriteJson, WritesARecordInFieldOrderUnderItsKeys) {
  http::Reply w;
  utils::WriteJson(w, 200, auth::Response{"Registration successful"});
  auto reply = Sent(w);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, kJson);
  EXPECT_EQ(reply.body, "{\"Token\":\"Registration successful\"}\n");

  http::Reply w2;
  utils::WriteJson(w2, 201, auth::RegisterRequest{"n", "e&", "p"});
  EXPECT_EQ(w2.status(), 201);
  EXPECT_EQ(w2.body(), "{\"Name\":\"n\",\"Email\":\"e\\u0026\",\"Password\":\"p\"}\n");
}

TEST(WriteJson, WritesATextMapByAscendingKey) {
  http::Reply w;
  utils::WriteJson(w, 202, std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  auto reply = Sent(w);
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.content_type, kJson);
  EXPECT_EQ(reply.body, "{\"a\":\"1\",\"b\":\"2\"}\n");
}

struct EnvelopeCase {
  int status;
  std::string text;
  std::string body;
};

std::ostream& operator<<(std::ostream& os, const EnvelopeCase& c) {
  return os << c.status << " " << Visible(c.text);
}

class WriteError : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(WriteError, WritesTheEnvelope) {
  http::Reply w;
  utils::WriteError(w, GetParam().status, errors::Error{GetParam().text});
  auto reply = Sent(w);
  EXPECT_EQ(reply.status, GetParam().status);
  EXPECT_EQ(reply.content_type, kJson);
  EXPECT_EQ(reply.body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WriteError,
    ::testing::Values(
        EnvelopeCase{400, "EOF", "{\"error\":\"EOF\"}\n"},
        EnvelopeCase{400, "unexpected EOF", "{\"error\":\"unexpected EOF\"}\n"},
        EnvelopeCase{401, "record not found", "{\"error\":\"record not found\"}\n"},
        EnvelopeCase{
            400, "invalid character '<' looking for beginning of value",
            "{\"error\":\"invalid character '\\u003c' looking for beginning of value\"}\n"},
        EnvelopeCase{500, "a\"b\\c\nd&e", "{\"error\":\"a\\\"b\\\\c\\nd\\u0026e\"}\n"}));

TEST(WriteJson, AddsToAContentTypeSetBeforeIt) {
  http::Reply w;
  w.header().Add("Content-Type", "text/plain");
  utils::WriteError(w, 400, errors::Error{"EOF"});
  EXPECT_EQ(Sent(w).content_type, (std::vector<std::string>{"text/plain", "application/json"}));
}

// What the encoder writes, the decoder reads back unchanged, for any well-formed text.
TEST(RoundTrip, EncodedTextsDecodeToThemselves) {
  const std::vector<std::string> texts{"",
                                       "plain",
                                       "\"\\/\b\f\n\r\t",
                                       std::string("\0\x01\x1f\x7f", 4),
                                       "<>&'",
                                       "\xe2\x80\xa8\xe2\x80\xa9",
                                       "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd"};
  for (const std::string& text : texts) {
    http::Reply w;
    utils::WriteJson(w, 200, std::map<std::string, std::string>{{"Name", text}});
    auto parsed = Parse(w.body());
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(Visible(parsed.record.Name), Visible(text)) << w.body();
  }
}

TEST(ParseJSON, FillsEachRecordByItsOwnKeys) {
  http::Request request;
  request.body = R"({"name":"n","email":"e","PASSWORD":"p"})";
  auth::LoginRequest login;
  ASSERT_TRUE(utils::ParseJSON(request, login));
  EXPECT_EQ(login.Email, "e");
  EXPECT_EQ(login.Password, "p");

  request.body = R"({"token":"t","Message":"m"})";
  auth::Response response;
  ASSERT_TRUE(utils::ParseJSON(request, response));
  EXPECT_EQ(response.Message, "t");

  request.body = R"({"Password":1})";
  auto mismatch = utils::ParseJSON(request, login);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text,
            "json: cannot unmarshal number into field LoginRequest.Password of type string");
  request.body = "1";
  EXPECT_EQ(utils::ParseJSON(request, login).error().text,
            "json: cannot unmarshal number into value of type auth.LoginRequest");
}

}  // namespace
