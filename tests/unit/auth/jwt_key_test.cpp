// CTest starts this program with JWT_KEY set to kStartKey (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <ctime>
#include <string_view>

#include "internals/auth/token.hpp"
#include "tests/unit/support/scoped_env.hpp"

namespace {

// The blanks in front and the tab at the end make trimming visible: a key trimmed between the
// environment and jwtSecret would compare unequal.
constexpr std::string_view kStartKey = "  key with blanks\t";

TEST(JwtSecret, IsJwtKeyFromProcessStartWithBlanksKept) {
  EXPECT_EQ(auth::jwtSecret, kStartKey);
}

TEST(JwtSecret, LaterChangesToJwtKeyAreNotSeen) {
  ScopedEnv env("JWT_KEY", "loaded later");
  // SignAccessToken(99) takes no time, so the clock is read on both sides of it. If the second
  // changes in between, the token still matches one of the two.
  std::time_t before = std::time(nullptr);
  auto token = auth::SignAccessToken(99);
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_TRUE(*token == auth::detail::SignAccessToken(kStartKey, 99, before).value() ||
              *token == auth::detail::SignAccessToken(kStartKey, 99, after).value())
      << *token;
}

}  // namespace
