#include "tests/e2e/harness/account.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <regex>

#include "tests/e2e/harness/base64url.hpp"

namespace e2e {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;
constexpr std::string_view kTokenHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string StatusLine(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK";
    case 400:
      return "HTTP/1.1 400 Bad Request";
    case 401:
      return "HTTP/1.1 401 Unauthorized";
    case 500:
      return "HTTP/1.1 500 Internal Server Error";
  }
  return "HTTP/1.1 " + std::to_string(status);
}

std::string JsonReply(int status, std::string_view cookie, std::string_view json) {
  std::string body = std::string(json) + "\n";
  std::string reply = StatusLine(status) + "\r\nContent-Type: application/json\r\n";
  if (!cookie.empty()) reply += "Set-Cookie: " + std::string(cookie) + "\r\n";
  return reply + "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  static const unsigned char kNoKey = 0;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

// An IMF-fixdate as a moment; nullopt unless the text is exactly the canonical form.
std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  std::tm fields{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  std::time_t when = timegm(&fields);
  std::tm again{};
  gmtime_r(&when, &again);
  char canonical[64];
  strftime(canonical, sizeof canonical, "%a, %d %b %Y %H:%M:%S GMT", &again);
  if (text != canonical) return std::nullopt;
  return when;
}

template <class Number>
Number ToNumber(const std::string& digits) {
  Number n{};
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

}  // namespace

std::optional<Reply> Post(std::string_view target, std::string_view body) {
  return Exchange(Request("POST", target, body));
}

std::string SuccessReply(std::string_view message, bool production) {
  std::string cookie = "token=<token>; Path=/; Expires=<expires>; ";
  cookie += production ? "HttpOnly; SameSite=Strict" : "SameSite=Lax";
  return JsonReply(200, cookie, R"({"Token":")" + std::string(message) + R"("})");
}

std::string FailureReply(int status, std::string_view json) {
  return JsonReply(status, "", json);
}

std::optional<Issued> ReadIssued(const Reply& reply) {
  static const std::regex kCookie(
      R"(token=([A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+); Path=/; Expires=([^;]*);.*)");
  auto cookies = reply.Values("Set-Cookie");
  std::smatch match;
  if (cookies.size() != 1 || !std::regex_match(cookies[0], match, kCookie)) {
    ADD_FAILURE() << "expected one token cookie in:\n" << reply.raw;
    return std::nullopt;
  }
  Issued issued;
  issued.token = match[1];
  std::string expires = match[2];
  auto when = ParseHttpDate(expires);
  if (!when) {
    ADD_FAILURE() << "the cookie's Expires is no IMF-fixdate: " << expires;
    return std::nullopt;
  }
  issued.expires = *when;
  std::string cookie = cookies[0];
  cookie.replace(match.position(2), match.length(2), "<expires>");
  cookie.replace(match.position(1), match.length(1), "<token>");
  issued.shape = reply.WithoutDate();
  issued.shape.replace(issued.shape.find(cookies[0]), cookies[0].size(), cookie);
  return issued;
}

std::optional<Claims> VerifyToken(std::string_view token, std::string_view key) {
  static const std::regex kSegments(
      R"(([A-Za-z0-9_-]{36})\.([A-Za-z0-9_-]+)\.([A-Za-z0-9_-]{43}))");
  static const std::regex kClaims(R"(\{"exp":([1-9][0-9]*),"user_id":(0|[1-9][0-9]*)\})");
  std::string text(token);
  std::smatch segments;
  if (!std::regex_match(text, segments, kSegments)) {
    ADD_FAILURE() << "not a token of three segments: " << token;
    return std::nullopt;
  }
  if (segments[1] != ToBase64Url(kTokenHeader)) {
    ADD_FAILURE() << "header " << FromBase64Url(segments.str(1)) << " in " << token;
    return std::nullopt;
  }
  std::string claims = FromBase64Url(segments.str(2));
  std::smatch fields;
  if (!std::regex_match(claims, fields, kClaims) || ToBase64Url(claims) != segments[2]) {
    ADD_FAILURE() << "claims " << claims << " in " << token;
    return std::nullopt;
  }
  std::string signing_input = segments.str(1) + "." + segments.str(2);
  if (ToBase64Url(HmacSha256(key, signing_input)) != segments[3]) {
    ADD_FAILURE() << "the signature does not verify with the key \"" << key << "\": " << token;
    return std::nullopt;
  }
  return Claims{ToNumber<std::time_t>(fields[1]), ToNumber<std::uint64_t>(fields[2])};
}

std::optional<std::uint64_t> ExpectSuccess(std::string_view target, std::string_view body,
                                           const Success& expected) {
  SCOPED_TRACE(std::string(target) + " " + std::string(body));
  std::time_t before = std::time(nullptr);
  auto reply = Post(target, body);
  std::time_t after = std::time(nullptr);
  if (!reply) {
    ADD_FAILURE() << "no reply";
    return std::nullopt;
  }
  auto issued = ReadIssued(*reply);
  if (!issued) return std::nullopt;
  EXPECT_EQ(issued->shape, SuccessReply(expected.message, expected.production));
  auto claims = VerifyToken(issued->token, expected.key);
  if (!claims) return std::nullopt;
  EXPECT_GE(claims->exp, before + kDay);
  EXPECT_LE(claims->exp, after + kDay);
  // The cookie's clock reading follows the token's.
  EXPECT_GE(issued->expires, claims->exp);
  EXPECT_LE(issued->expires, after + kDay);
  return claims->user_id;
}

void ExpectFailure(std::string_view target, std::string_view body, int status,
                   std::string_view json) {
  SCOPED_TRACE(std::string(target) + " " + std::string(body));
  auto reply = Post(target, body);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->WithoutDate(), FailureReply(status, json));
}

}  // namespace e2e
