/*
 * Builds the raw text of register and login requests and draws single facts out of their replies:
 * the account id inside the token cookie or the text of an error envelope. Texts are escaped for
 * JSON before Request() adds the framing. A reply that does not fit yields nullopt and records no
 * test failure.
 */
#include "tests/e2e/harness/account_requests.hpp"

#include <charconv>
#include <regex>

#include "tests/e2e/harness/base64url.hpp"

namespace e2e {
namespace {

// JSON string contents for the plain texts tests use (no control characters).
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The contents of a JSON string as an encoder writes it; \u escapes only for ASCII.
std::optional<std::string> Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash at the very end has nothing to escape, so the text is malformed.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned code = 0;
        if (i + 4 >= text.size()) return std::nullopt;
        auto parsed = std::from_chars(text.data() + i + 1, text.data() + i + 5, code, 16);
        // from_chars stops at the first character that is not a hex digit, so the pointer check
        // demands all four digits.
        if (parsed.ptr != text.data() + i + 5 || code > 0x7f) return std::nullopt;
        out += static_cast<char>(code);
        // Moves to the last digit; the loop's own ++i then steps past it.
        i += 4;
        break;
      }
      default:
        out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string RegisterRequest(std::string_view name, std::string_view email,
                            std::string_view password) {
  return Request("POST", "/user/register",
                 R"({"Name":")" + Escaped(name) + R"(","Email":")" + Escaped(email) +
                     R"(","Password":")" + Escaped(password) + R"("})");
}

std::string LoginRequest(std::string_view email, std::string_view password) {
  return Request(
      "POST", "/user/login",
      R"({"Email":")" + Escaped(email) + R"(","Password":")" + Escaped(password) + R"("})");
}

std::optional<std::uint64_t> TokenUserId(const Reply& reply) {
  // Captures the middle of the three dot-separated segments, which holds the claims; the value
  // must begin with the token and have an attribute after it.
  static const std::regex kCookie(R"(^token=[A-Za-z0-9_-]+\.([A-Za-z0-9_-]+)\.[A-Za-z0-9_-]+;)");
  // Both claims must come in this order without spaces: {"exp":1700000000,"user_id":42} gives 42.
  static const std::regex kClaims(R"(^\{"exp":[0-9]+,"user_id":([0-9]+)\}$)");
  std::smatch cookie;
  std::string value = reply.Get("Set-Cookie");
  if (!std::regex_search(value, cookie, kCookie)) return std::nullopt;
  // The pattern admits only base64url characters.
  const std::string claims = FromBase64Url(cookie[1].str());
  std::smatch id;
  if (!std::regex_match(claims, id, kClaims)) return std::nullopt;
  std::uint64_t number = 0;
  std::string digits = id[1].str();
  auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The pattern does not limit the number of digits, so an id beyond 64 bits is caught here.
  if (parsed.ec != std::errc()) return std::nullopt;
  return number;
}

std::optional<std::string> ErrorText(const Reply& reply) {
  constexpr std::string_view kOpen = R"({"error":")";
  constexpr std::string_view kClose = "\"}\n";
  std::string_view body = reply.body;
  // The size check stops the two ends from sharing a quote: {"error":"} with its line feed is 12
  // bytes and matches both, but they need 10 + 3, and the length below would wrap around.
  if (!body.starts_with(kOpen) || !body.ends_with(kClose) ||
      body.size() < kOpen.size() + kClose.size()) {
    return std::nullopt;
  }
  return Unescaped(body.substr(kOpen.size(), body.size() - kOpen.size() - kClose.size()));
}

}  // namespace e2e
