/*
 * Builds request heads in memory and checks two decisions taken from them: whether Admit accepts
 * the head, and what FramingFor makes of the connection. No socket or parser takes part, as Head
 * supplies the requests. A status of 0 from Admit means accepted; a refusal carries an HTTP status
 * and may be told apart by its reason.
 */
#include "internals/http/head_rules.hpp"

#include <gtest/gtest.h>

namespace {

using http::detail::Admit;
using http::detail::FramingFor;
using http::detail::HasToken;

TEST(HasToken, FindsATokenInACommaSeparatedListIgnoringCaseAndBlanks) {
  EXPECT_TRUE(HasToken("close", "close"));
  EXPECT_TRUE(HasToken("Keep-Alive, Upgrade", "keep-alive"));
  EXPECT_TRUE(HasToken("upgrade ,\tCLOSE ", "close"));
  // A match must cover the whole token, so a longer word that begins with it does not count.
  EXPECT_FALSE(HasToken("closed", "close"));
  EXPECT_FALSE(HasToken("", "close"));
  EXPECT_FALSE(HasToken(" , ", "close"));
}

// Fields go in through Add, so a repeated name stays repeated; the cases with two Host or two
// Connection fields depend on that.
http::Request Head(int version, std::vector<std::pair<std::string, std::string>> fields,
                   std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.version = version;
  for (const auto& [name, value] : fields) request.header.Add(name, value);
  return request;
}

TEST(Admit, ChecksVersionAndHostAndTransferCoding) {
  EXPECT_EQ(Admit(Head(11, {{"Host", "x"}}), 1).status, 0);
  EXPECT_EQ(Admit(Head(10, {}), 1).status, 0);  // HTTP/1.0 needs no Host
  // An empty Host value passes; it is the missing field that is refused below.
  EXPECT_EQ(Admit(Head(11, {{"Host", ""}}), 1).status, 0);
  EXPECT_EQ(Admit(Head(11, {{"Host", "[::1]:8080"}}), 1).status, 0);
  EXPECT_EQ(Admit(Head(11, {{"Host", "x"}}), 2).status, 505);
  EXPECT_EQ(Admit(Head(11, {}), 1).reason, "an HTTP/1.1 request needs a Host header");
  EXPECT_EQ(Admit(Head(11, {{"Host", "a"}, {"host", "b"}}), 1).reason, "more than one Host header");
  EXPECT_EQ(Admit(Head(11, {{"Host", "a b"}}), 1).reason,
            "the Host header holds a byte no host name has");
}

struct CodingCase {
  int version;
  const char* coding;
  int status;
};

class TransferCoding : public ::testing::TestWithParam<CodingCase> {};

// Only chunked is taken, and only from HTTP/1.1: an HTTP/1.0 message with any Transfer-Encoding
// has framing that cannot be trusted.
TEST_P(TransferCoding, IsChunkedOnlyAndNeverForHttp10) {
  EXPECT_EQ(
      Admit(Head(GetParam().version, {{"Host", "x"}, {"Transfer-Encoding", GetParam().coding}}), 1)
          .status,
      GetParam().status);
}

// For HTTP/1.0 a lone chunked gives 400, while "chunked, gzip" gives 501 as it does for HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(
    Codings, TransferCoding,
    ::testing::Values(CodingCase{11, "chunked", 0}, CodingCase{11, "Chunked", 0},
                      CodingCase{11, "gzip, chunked", 501}, CodingCase{11, "chunked, gzip", 501},
                      CodingCase{11, "gzip", 501}, CodingCase{10, "gzip", 501},
                      CodingCase{10, "chunked, gzip", 501}, CodingCase{10, "chunked", 400},
                      CodingCase{10, "CHUNKED", 400}));

TEST(FramingFor, KeepsHttp11OpenAndHttp10OnlyWhenAsked) {
  auto plain = FramingFor(Head(11, {{"Host", "x"}}));
  EXPECT_FALSE(plain.wants_close);
  // The close sits in the second Connection field, so reading the first value alone would miss it.
  EXPECT_TRUE(
      FramingFor(Head(11, {{"Connection", "keep-alive"}, {"Connection", "close"}})).wants_close);
  EXPECT_TRUE(FramingFor(Head(10, {})).wants_close);
  auto kept = FramingFor(Head(10, {{"Connection", "Keep-Alive"}}));
  EXPECT_FALSE(kept.wants_close);
  EXPECT_TRUE(kept.wants_keep_alive);
  EXPECT_TRUE(FramingFor(Head(11, {}, "HEAD")).head);
}

}  // namespace
