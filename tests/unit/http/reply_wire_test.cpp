/*
 * Compares serialized replies with the expected HTTP/1.1 text, whole or by the fragment in
 * question. Tests fill a Reply, and Serialize passes it to AppendReply with a ReplyFraming that
 * holds the request's side: its version, whether it was HEAD, and what it asked about the
 * connection. AppendReply's result says whether the connection must close afterwards, so tests
 * check it along with the Connection header. ErrorReply is checked apart, since it needs only a
 * status and an optional detail.
 */
#include "internals/http/reply_wire.hpp"

#include <gtest/gtest.h>

namespace {

// A fixed date keeps the output the same on each run, so whole replies can be compared.
constexpr std::string_view kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// Pass `close` to receive AppendReply's verdict on closing; tests concerned with the bytes alone
// leave it null.
std::string Serialize(const http::Reply& writer, http::ReplyFraming context,
                      bool* close = nullptr) {
  std::string out;
  bool closing = http::AppendReply(out, writer, context, kDate);
  if (close != nullptr) *close = closing;
  return out;
}

TEST(AppendReply, PutsHandlerHeadersSortedThenDateLengthAndSniffedType) {
  http::Reply w;
  w.header().Add("Set-Cookie", "b=2");
  w.header().Add("content-type", "application/json");
  w.header().Add("Set-Cookie", "a=1");
  w.SetStatus(200);
  w.AppendBody("{}\n");
  // Names are sorted but values of one name are not: Set-Cookie keeps b before a, as added.
  EXPECT_EQ(
      Serialize(w, {}),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n"
      "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Length: 3\r\n\r\n{}\n");

  // No status is set here, so the reply goes out as 200, and its missing type is filled in after
  // the length.
  http::Reply health;
  health.AppendBody("ok");
  EXPECT_EQ(Serialize(health, {}),
            "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nok");
}

TEST(AppendReply, HeadKeepsTheLengthOfAWrittenBodyButDropsTheBytes) {
  http::Reply health;
  health.AppendBody("ok");
  EXPECT_EQ(Serialize(health, {.head = true}),
            "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  // With no body written, a HEAD reply leaves the length out, while the same reply to another
  // method states a length of 0.
  http::Reply empty;
  empty.SetStatus(405);
  EXPECT_EQ(Serialize(empty, {.head = true}),
            "HTTP/1.1 405 Method Not Allowed\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\n");
  EXPECT_EQ(Serialize(empty, {}),
            "HTTP/1.1 405 Method Not Allowed\r\nDate: Tue, 15 Dec 2026 10:00:00 "
            "GMT\r\nContent-Length: 0\r\n\r\n");
}

TEST(AppendReply, BodiesOverTheBufferAreChunkedOrEndedByClosing) {
  http::Reply w;
  w.header().Set("Content-Type", "text/plain");
  // One byte over the limit: 2048 + 1 = 2049, which is the chunk size 801 in hexadecimal.
  std::string body(http::kMaxLengthDelimitedBody + 1, 'x');
  w.AppendBody(body);
  bool close = true;
  EXPECT_EQ(Serialize(w, {}, &close),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
                "\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" + body + "\r\n0\r\n\r\n");
  EXPECT_FALSE(close);

  // HTTP/1.0 has no chunked coding, so the end of the body is marked by closing, even though the
  // client asked to keep the connection.
  EXPECT_EQ(Serialize(w, {.version = 10, .wants_keep_alive = true}, &close),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
                "\r\n\r\n" + body);
  EXPECT_TRUE(close);

  // The limit is inclusive: a body of exactly 2048 bytes still gets a Content-Length.
  http::Reply exact;
  exact.AppendBody(std::string(http::kMaxLengthDelimitedBody, 'y'));
  EXPECT_NE(Serialize(exact, {}).find("Content-Length: 2048\r\n"), std::string::npos);
}

TEST(AppendReply, ConnectionHeaderFollowsTheKeepAliveDecision) {
  http::Reply w;
  w.AppendBody("ok");
  bool close = false;
  EXPECT_NE(Serialize(w, {.wants_close = true}, &close).find("\r\nConnection: close\r\n"),
            std::string::npos);
  EXPECT_TRUE(close);

  // Closing is the default for HTTP/1.0, so the connection closes without a header to say so.
  std::string http10 = Serialize(w, {.version = 10}, &close);
  EXPECT_EQ(http10.find("Connection:"), std::string::npos);
  EXPECT_TRUE(close);

  std::string kept = Serialize(w, {.version = 10, .wants_keep_alive = true}, &close);
  EXPECT_NE(kept.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_FALSE(close);

  std::string plain = Serialize(w, {}, &close);
  EXPECT_EQ(plain.find("Connection:"), std::string::npos);
  EXPECT_FALSE(close);
}

TEST(AppendReply, HeaderValuesCannotBreakTheHead) {
  http::Reply w;
  // CR and LF each become a space, hence the two spaces expected below, and the rest stays inside
  // X-Note's value. A name with a space in it is dropped with its value.
  w.header().Set("X-Note", "a\r\nInjected: yes");
  w.header().Set("Bad Name", "x");
  w.SetStatus(204);
  std::string out = Serialize(w, {});
  EXPECT_NE(out.find("X-Note: a  Injected: yes\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Bad Name"), std::string::npos);
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);  // 204 has no body
}

TEST(AppendReply, HeadersChangedAfterTheStatusAreNotSent) {
  http::Reply w;
  w.header().Set("Location", "/a");
  w.SetStatus(301);
  // SetStatus has already fixed the headers to send, so this change has no effect on the reply.
  w.header().Set("Location", "/b");
  EXPECT_NE(Serialize(w, {}).find("Location: /a\r\n"), std::string::npos);
}

TEST(ErrorReply, IsPlainTextAndCloses) {
  // The text has no Content-Length; the body ends where the connection closes.
  EXPECT_EQ(http::ErrorReply(400),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n"
            "400 Bad Request");
  EXPECT_EQ(
      http::ErrorReply(431),
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_NE(http::ErrorReply(400, "an HTTP/1.1 request needs a Host header")
                .find("400 Bad Request: an HTTP/1.1 request needs a Host header"),
            std::string::npos);
  EXPECT_EQ(http::ReasonPhrase(799), "status code 799");
}

}  // namespace
