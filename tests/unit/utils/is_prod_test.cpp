/*
 * Checks that utils::IsProd accepts the exact text "production" in APP_ENV and refuses other case,
 * blanks, shorter or longer words, empty and unset. Each test changes the variable through a
 * ScopedEnv, which puts the former value back when the test ends.
 */
#include "internals/utils/is_prod.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/unit/support/scoped_env.hpp"

namespace {

struct Case {
  std::string name;
  std::optional<std::string> app_env;  // nullopt: unset
  bool prod;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class IsProd : public ::testing::TestWithParam<Case> {};

TEST_P(IsProd, OnlyExactProduction) {
  // Needs a name: an unnamed temporary would restore the old value before IsProd runs.
  ScopedEnv env("APP_ENV", GetParam().app_env);
  EXPECT_EQ(utils::IsProd(), GetParam().prod);
}

INSTANTIATE_TEST_SUITE_P(Values, IsProd,
                         ::testing::Values(Case{"production", "production", true},
                                           Case{"Production", "Production", false},
                                           Case{"PRODUCTION", "PRODUCTION", false},
                                           Case{"prod", "prod", false}, Case{"empty", "", false},
                                           Case{"unset", std::nullopt, false},
                                           Case{"leading_blank", " production", false},
                                           Case{"trailing_blank", "production ", false},
                                           Case{"longer", "productions", false}));

// All four calls run in one process, so an answer cached at the first call would fail the second
// expectation.
TEST(IsProdRead, SeesChangesAtEveryCall) {
  ScopedEnv env("APP_ENV", "production");
  EXPECT_TRUE(utils::IsProd());
  env.Set("development");
  EXPECT_FALSE(utils::IsProd());
  env.Set("production");
  EXPECT_TRUE(utils::IsProd());
  env.Set(std::nullopt);
  EXPECT_FALSE(utils::IsProd());
}

}  // namespace
