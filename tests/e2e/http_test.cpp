// The HTTP surface as a client sees it: exact replies of the health route and the router, and the
// server's handling of framing, limits and malformed requests.
#include <gtest/gtest.h>

#include "tests/e2e/harness/fixture.hpp"

namespace {

using e2e::Client;
using e2e::Exchange;
using e2e::Request;

// Most replies are compared as whole texts with the Date value masked as <date>, so header order,
// spelling and the blank line count as much as the status. Tests of a single request go through
// Exchange; those that care what the connection does next hold a Client, alternate Send and
// ReadReply, and can then ask ClosedByServer. A reply to HEAD must be read with the head flag set,
// because its Content-Length can announce a body that does not follow.
class Http : public e2e::ServiceTest {};

// There is no Connection header here, so each comparison with this text also checks that the
// server adds none.
constexpr std::string_view kHealthReply =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n\r\nok";
// Content-Length 19 is the 18 characters of the message plus its newline. Content-Type comes
// before Date here, the reverse of the health reply.
constexpr std::string_view kNotFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
    "nosniff\r\n"
    "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n";
constexpr std::string_view kMethodNotAllowedReply =
    "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

// The location goes in as it stands, so callers pass it already escaped. It is turned into a
// string first because a literal and a string_view cannot be joined with +.
std::string RedirectReply(std::string_view location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) +
         "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(Http, HealthAnswersEveryMethodAndIgnoresTheQuery) {
  // BREW is no registered HTTP method: the route must not check against a list of known ones.
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    auto reply = Exchange(Request(method, "/api/v1/health"));
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->WithoutDate(), kHealthReply) << method;
  }
  auto reply = Exchange(Request("GET", "/api/v1/health?probe=1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->WithoutDate(), kHealthReply);
}

TEST_F(Http, HeadGetsTheHeadersOnlyAndLosesAnEmptyBodysLength) {
  auto health = Exchange(Request("HEAD", "/api/v1/health"), /*head=*/true);
  ASSERT_TRUE(health);
  // Content-Length stays 2 although no body bytes follow.
  EXPECT_EQ(health->WithoutDate(),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n");
  auto missing = Exchange(Request("HEAD", "/nowhere"), true);
  ASSERT_TRUE(missing);
  // Cutting the 19 body bytes leaves the headers and the blank line, with Content-Length: 19 still
  // among them.
  EXPECT_EQ(missing->WithoutDate(),
            std::string(kNotFoundReply.substr(0, kNotFoundReply.size() - 19)));
  auto redirect = Exchange(Request("HEAD", "//api/v1/health"), true);
  ASSERT_TRUE(redirect);
  // The same redirect answered to a GET has Content-Length: 0. For HEAD that header is absent, so
  // RedirectReply() does not fit here.
  EXPECT_EQ(redirect->WithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /api/v1/health\r\nDate: <date>\r\n\r\n");
}

TEST_F(Http, UnknownPathsGetTheStandardNotFound) {
  // These paths are already clean, so no redirect applies. A trailing slash or another letter case
  // is enough to miss a route.
  for (std::string target :
       {"/api/v1/health/", "/API/v1/health", "/user", "/user/", "/users/register", "/"}) {
    auto reply = Exchange(Request("POST", target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->WithoutDate(), kNotFoundReply) << target;
  }
}

TEST_F(Http, UncleanPathsRedirectToTheirCleanFormKeepingTheQuery) {
  struct Case {
    std::string method, target, location;
  };
  // The path is decoded, cleaned and escaped again, while the query is copied untouched, even a
  // bare "?". For example /x/..//%2e%2e/y%20z decodes to /x/..//../y z; the first ".." removes x,
  // the second has nothing left to remove at the root, and the result /y z is escaped to /y%20z. A
  // trailing slash survives cleaning, and a target in absolute form keeps its scheme and host.
  for (const auto& c : std::vector<Case>{
           {"POST", "/user//register?x=1", "/user/register?x=1"},
           {"GET", "//api/v1/health", "/api/v1/health"},
           {"GET", "/a//b", "/a/b"},
           {"GET", "/a//b?", "/a/b?"},
           {"GET", "/../api/v1/health", "/api/v1/health"},
           {"GET", "/user/register/./", "/user/register/"},
           {"POST", "/user%2F%2Fregister", "/user/register"},
           {"GET", "/caf%C3%A9//x?q=%20a", "/caf%C3%A9/x?q=%20a"},
           {"GET", "/x/..//%2e%2e/y%20z", "/y%20z"},
           {"GET", "http://localhost:8080//api/v1/health?v",
            "http://localhost:8080/api/v1/health?v"},
       }) {
    auto reply = Exchange(Request(c.method, c.target));
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->WithoutDate(), RedirectReply(c.location)) << c.target;
  }
}

TEST_F(Http, PercentEncodedPathsAreDecodedBeforeMatching) {
  // %68 is "h". The decoded path is clean, so the reply comes directly and not as a redirect.
  auto reply = Exchange(Request("GET", "/api/v1/%68ealth"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->WithoutDate(), kHealthReply);
}

TEST_F(Http, OptionsAsteriskIsAnsweredByTheServer) {
  auto reply = Exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  // Content-Length comes before Date here, unlike in the health reply.
  EXPECT_EQ(reply->WithoutDate(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
}

TEST_F(Http, MalformedRequestsGet400AndTheConnectionCloses) {
  for (std::string request : {
           std::string("GARBAGE\r\n\r\n"),
           std::string("GET /api/v1/health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"),
           std::string("GET /api/v1/health HTTP/1.1\r\n\r\n"),  // HTTP/1.1 without Host
           std::string("GET /api/v1/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
           std::string("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"),
           std::string("GET api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"),
           std::string("GET /api/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"),
           std::string("GET /api/v1/health HTTP/9.9\r\nHost: x\r\n\r\n"),
       }) {
    // A new connection for each case, since the server is expected to close it after the reply.
    Client client;
    client.Send(request);
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << request;
    // The range 400 to 505 leaves room for 505, the standard status for an unsupported version, in
    // the HTTP/9.9 case.
    EXPECT_GE(reply->status, 400) << request;
    EXPECT_LT(reply->status, 506) << request;
    EXPECT_TRUE(client.ClosedByServer()) << request;
  }
  // The loop accepts a range; this pins the exact status for a missing Host.
  auto no_host = Exchange("GET /api/v1/health HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->status, 400);
}

TEST_F(Http, OversizedHeadersGet431) {
  Client client;
  // The value alone is 1,048,576 + 4,096 = 1,052,672 bytes, and the rest of the request adds 49
  // more.
  client.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " +
              std::string((1 << 20) + 4096, 'a') + "\r\n\r\n");
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(client.ClosedByServer());

  // Just under the limit is fine.
  std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: \r\n\r\n";
  // `head` is the same request with an empty X-Big, 49 bytes long. Taking its size off the value
  // makes the whole request exactly 1,052,672 bytes, so the two requests enclose the limit within
  // 49 bytes.
  auto fits = Exchange("GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " +
                       std::string((1 << 20) + 4096 - head.size(), 'a') + "\r\n\r\n");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
}

TEST_F(Http, TransferCodingsOtherThanChunkedGet501) {
  Client client;
  client.Send("POST /api/v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n");
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 501);
  // With an unknown coding the end of the body cannot be found, so no further request could be
  // read from this connection.
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(Http, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  Client client;
  // All five requests go out before any reply is read.
  client.Send(Request("GET", "/api/v1/health") + Request("GET", "/nowhere") +
              Request("GET", "/a//b") + Request("HEAD", "/api/v1/health") +
              Request("GET", "/api/v1/health"));
  std::vector<int> statuses;
  // The flags must follow the order of the requests. Without true in fourth place the reader would
  // take the start of the fifth reply for the HEAD reply's two body bytes.
  for (bool head : {false, false, false, true, false}) {
    auto reply = client.ReadReply(head);
    ASSERT_TRUE(reply);
    statuses.push_back(reply->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 301, 200, 200}));
  // Neither the 404 nor the 301 in the batch may have ended the connection.
  client.Send(Request("GET", "/api/v1/health"));
  auto again = client.ReadReply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->WithoutDate(), kHealthReply);
}

TEST_F(Http, ConnectionCloseIsHonoured) {
  Client client;
  client.Send(Request("GET", "/api/v1/health", "", {{"Connection", "close"}}));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->WithoutDate(),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n"
            "Connection: close\r\n\r\nok");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(Http, Http10ClosesUnlessAskedToKeepAlive) {
  Client plain;
  // HTTP/1.0 does not require Host, so its absence is no error here. The reply still has an
  // HTTP/1.1 status line and does not announce the close.
  plain.Send("GET /api/v1/health HTTP/1.0\r\n\r\n");
  auto reply = plain.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->WithoutDate(), kHealthReply);
  EXPECT_TRUE(plain.ClosedByServer());

  Client kept;
  kept.Send("GET /api/v1/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  reply = kept.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Get("Connection"), "keep-alive");
  // A second request on the same connection shows that the promise in the header is kept.
  kept.Send("GET /nowhere HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  reply = kept.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
}

TEST_F(Http, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
  Client client;
  client.Send(
      "POST /api/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: "
      "100-continue\r\n\r\n");
  // The body is held back until this reply is in, so a server that waited for the five bytes first
  // would fail here. The interim reply has no Date, hence the comparison with the raw text.
  auto interim = client.ReadReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->WithoutDate(), kHealthReply);

  auto refused = Exchange("POST /api/v1/health HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 417);
}

TEST_F(Http, OversizedBodiesAreAnsweredThenTheConnectionCloses) {
  Client client;
  // 1,048,676 bytes, 100 more than 1 MiB. The health route answers 200 all the same, so the excess
  // shows only in the Connection header and the close.
  std::string body((1 << 20) + 100, 'x');
  client.Send(Request("POST", "/api/v1/health", body));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Get("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(Http, RepliesCarryNoServerHeader) {
  auto reply = Exchange(Request("GET", "/api/v1/health"));
  ASSERT_TRUE(reply);
  for (const auto& [name, value] : reply->headers) EXPECT_NE(name, "Server");
}

}  // namespace
