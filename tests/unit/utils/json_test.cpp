/*
 * Checks the layer between HTTP and JSON: WriteJson and WriteError fill a reply with status,
 * content type and body, and ParseJSON decodes a request body into a record. The writing tests
 * pass their reply through Sent, which gathers those three parts for comparison.
 */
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

using utils_test::Visible;

// Status, the Content-Type values and the body as the server would send them.
struct Reply {
  int status;
  std::vector<std::string> content_type;
  std::string body;
};

// Values yields a null pointer when the header is absent, which becomes an empty list here, so a
// missing Content-Type fails a comparison and does not crash the test.
Reply Sent(const http::Reply& w) {
  const auto* values = w.final_header().Values("Content-Type");
  return {w.status(), values ? *values : std::vector<std::string>{}, w.body()};
}

const std::vector<std::string> kJson{"application/json"};

TEST(WriteJson, RepliesWithARecordAndALineFeed) {
  http::Reply w;
  utils::WriteJson(w, 201, auth::Response{"Registration successful"});
  auto reply = Sent(w);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.content_type, kJson);
  EXPECT_EQ(reply.body, "{\"Token\":\"Registration successful\"}\n");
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

// The header is added to, not replaced, so a type set earlier remains as the first of two values.
TEST(WriteJson, AddsToAContentTypeSetBeforeIt) {
  http::Reply w;
  w.header().Add("Content-Type", "text/plain");
  utils::WriteError(w, 400, errors::Error{"EOF"});
  EXPECT_EQ(Sent(w).content_type, (std::vector<std::string>{"text/plain", "application/json"}));
}

TEST(ParseJSON, DecodesTheBodyIntoTheRecordUnlessItsReadFailedFirst) {
  http::Request request;
  request.body = R"({"email":"e","PASSWORD":"p"})";
  auth::LoginRequest login;
  ASSERT_TRUE(utils::ParseJSON(request, login));
  EXPECT_EQ(login.Email, "e");
  EXPECT_EQ(login.Password, "p");

  // This body breaks off inside a string, which alone would be "unexpected EOF"; the recorded read
  // error must be reported instead. Reusing login shows that the failed call stores nothing: Email
  // keeps the "e" of the first call.
  request.body = R"({"Email":"cut short)";
  request.body_error = "http: request body over the 1 MiB limit";
  auto cut = utils::ParseJSON(request, login);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "http: request body over the 1 MiB limit");
  EXPECT_EQ(login.Email, "e");
}

}  // namespace
