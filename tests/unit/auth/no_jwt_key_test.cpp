// CTest starts this program with JWT_KEY unset (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "internals/auth/token.hpp"
#include "tests/unit/support/scoped_env.hpp"

namespace {

TEST(JwtSecret, EmptyWhenUnsetAtStart) {
  EXPECT_EQ(auth::jwtSecret, "");
}

TEST(JwtSecret, KeySetAfterStartDoesNotHelp) {
  ScopedEnv env("JWT_KEY", "set by the environment file");
  auto token = auth::SignAccessToken(1);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "key is invalid");
}

}  // namespace
