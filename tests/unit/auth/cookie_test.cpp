/*
 * Checks the text of the token cookie and how it is added to a reply. TokenCookie gets the time
 * and the mode as arguments, so its output is compared exactly. SetTokenCookie takes the mode from
 * APP_ENV and the time from the clock, so its tests set the variable first and allow for the
 * seconds that pass during the call.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "internals/auth/token.hpp"
#include "internals/http/date.hpp"
#include "internals/http/reply.hpp"
#include "tests/unit/support/scoped_env.hpp"

namespace {

// 1994-11-05 08:49:37 UTC: the cookie expires a day later.
constexpr std::time_t kNow = 784111777 - 24 * 60 * 60;

TEST(TokenCookie, ExactValueInBothModes) {
  EXPECT_EQ(auth::detail::TokenCookie("h.c.s", kNow, false),
            "token=h.c.s; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; SameSite=Lax");
  EXPECT_EQ(
      auth::detail::TokenCookie("h.c.s", kNow, true),
      "token=h.c.s; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly; SameSite=Strict");
}

TEST(TokenCookie, TokenIsNeitherQuotedNorEscaped) {
  const std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.a-b_c";
  // The 7 added to the length covers the 6 characters of "token=" and the semicolon.
  EXPECT_EQ(auth::detail::TokenCookie(token, kNow, false).substr(0, token.size() + 7),
            "token=" + token + ";");
}

struct Mode {
  std::string name;
  // An empty optional stands for an unset variable, a case of its own beside the empty string.
  std::optional<std::string> app_env;
  std::string attributes;  // what follows the Expires attribute
};

void PrintTo(const Mode& m, std::ostream* os) {
  *os << m.name;
}

class SetTokenCookie : public ::testing::TestWithParam<Mode> {};

TEST_P(SetTokenCookie, AddsOneHeaderValueForTheMode) {
  ScopedEnv env("APP_ENV", GetParam().app_env);
  http::Reply w;
  // An earlier cookie is there to show that the new one is appended and does not replace it.
  w.header().Add("Set-Cookie", "earlier=1");
  std::time_t before = std::time(nullptr);
  auth::SetTokenCookie(w, "a.b.c");
  std::time_t after = std::time(nullptr);

  const auto* values = w.header().Values("Set-Cookie");
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], "earlier=1");
  const std::string& cookie = (*values)[1];
  bool matches = false;
  // The clock may tick during the call, so each second from before to after is tried as its
  // starting point; 86400 seconds are the one-day lifetime.
  for (std::time_t now = before; now <= after; ++now) {
    matches |= cookie == "token=a.b.c; Path=/; Expires=" + http::FormatDate(now + 86400) +
                             GetParam().attributes;
  }
  EXPECT_TRUE(matches) << cookie;
  // Adding the cookie must leave the status for the caller to choose.
  EXPECT_FALSE(w.status_set());
}

// Only the exact lower-case "production" turns on the stricter attributes; other spellings count
// as not production.
INSTANTIATE_TEST_SUITE_P(
    AppEnvValues, SetTokenCookie,
    ::testing::Values(Mode{"production", "production", "; HttpOnly; SameSite=Strict"},
                      Mode{"unset", std::nullopt, "; SameSite=Lax"},
                      Mode{"empty", "", "; SameSite=Lax"}, Mode{"prod", "prod", "; SameSite=Lax"},
                      Mode{"Production", "Production", "; SameSite=Lax"},
                      Mode{"PRODUCTION", "PRODUCTION", "; SameSite=Lax"}));

}  // namespace
