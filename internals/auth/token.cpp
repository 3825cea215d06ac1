/*
 * Builds signed access tokens and the cookie that carries them. The functions in `detail` take
 * key, time and mode as arguments; the public ones supply jwtSecret, the current time and the
 * production setting.
 */
#include "internals/auth/token.hpp"

#include "internals/auth/jws.hpp"
#include "internals/auth/signing_key.hpp"
#include "internals/http/date.hpp"
#include "internals/utils/is_prod.hpp"

namespace auth {
namespace {

constexpr std::time_t kLifetime = 24 * 60 * 60;
// Members in name order, no white space: the same bytes for every token.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

}  // namespace

// The key comes through a function call, so the order in which the files' globals are initialised
// does not matter.
std::string jwtSecret = SigningKeySource().key;

namespace detail {

errors::Result<std::string> SignAccessToken(std::string_view key, std::uint64_t id,
                                            std::time_t now) {
  // Both values are plain digits and need no escaping: `now` 1000 and id 7 give
  // {"exp":87400,"user_id":7}.
  std::string claims =
      "{\"exp\":" + std::to_string(now + kLifetime) + ",\"user_id\":" + std::to_string(id) + "}";
  std::string token = Base64Url(kHeader) + "." + Base64Url(claims);
  if (key.empty()) return errors::Fail("key is invalid");
  // The signature covers the two encoded segments and the dot between them, not the dot added
  // here.
  return token + "." + SignHs256(key, token);
}

std::string TokenCookie(std::string_view token, std::time_t now, bool prod) {
  std::string cookie = "token=";
  cookie += token;
  cookie += "; Path=/; Expires=" + http::FormatDate(now + kLifetime);
  cookie += prod ? "; HttpOnly; SameSite=Strict" : "; SameSite=Lax";
  return cookie;
}

}  // namespace detail

errors::Result<void> CheckSigningKey() {
  if (jwtSecret.empty()) return errors::Fail("key is invalid");
  return {};
}

errors::Result<std::string> SignAccessToken(std::uint64_t id) {
  return detail::SignAccessToken(jwtSecret, id, std::time(nullptr));
}

void SetTokenCookie(http::Reply& w, std::string_view token) {
  w.header().Add("Set-Cookie", detail::TokenCookie(token, std::time(nullptr), utils::IsProd()));
}

}  // namespace auth
