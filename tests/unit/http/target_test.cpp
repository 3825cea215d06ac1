/*
 * Checks how http::ParseTarget splits a request target into path, raw query, and scheme with host.
 * The table holds targets it accepts, and the last test those it refuses with an error text.
 * Together they show that escapes are decoded, and checked, in the path alone.
 */
#include "internals/http/target.hpp"

#include <gtest/gtest.h>

namespace {

struct TargetCase {
  std::string_view target;
  std::string path;
  std::optional<std::string> query;
  std::string scheme_host;
};
void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.target;
}

class ParseTarget : public ::testing::TestWithParam<TargetCase> {};
TEST_P(ParseTarget, SplitsAndDecodes) {
  const auto& c = GetParam();
  auto target = http::ParseTarget(c.target);
  // This has to stop the test on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(target->path, c.path);
  EXPECT_EQ(target->raw_query, c.query);
  EXPECT_EQ(target->scheme_host, c.scheme_host);
}
// The first question mark ends the path, so "/x?a?b" has the query "a?b". A plus stays a plus, and
// the scheme is lowered while the host keeps its capitals.
INSTANTIATE_TEST_SUITE_P(
    Targets, ParseTarget,
    ::testing::Values(TargetCase{"/api/v1/health", "/api/v1/health", std::nullopt, ""},
                      TargetCase{"/api/v1/health?probe=1", "/api/v1/health", "probe=1", ""},
                      TargetCase{"/x?", "/x", "", ""}, TargetCase{"/x?a?b", "/x", "a?b", ""},
                      TargetCase{"/user/%72egister", "/user/register", std::nullopt, ""},
                      TargetCase{"/user%2F%2Fregister", "/user//register", std::nullopt, ""},
                      TargetCase{"/a+b%20c", "/a+b c", std::nullopt, ""},
                      TargetCase{"/q?x=%zz", "/q", "x=%zz", ""},
                      TargetCase{"HTTP://Example.com:8080/a/b?c", "/a/b", "c",
                                 "http://Example.com:8080"},
                      TargetCase{"http://h", "", std::nullopt, "http://h"},
                      TargetCase{"http://h?x", "", "x", "http://h"},
                      TargetCase{"//api/v1/health", "//api/v1/health", std::nullopt, ""},
                      TargetCase{"*", "*", std::nullopt, ""}));

TEST(ParseTarget, RefusesBadEscapesAndRelativeTargets) {
  for (std::string_view target :
       {"/a%zz", "/a%2", "/a%", "/%g0", "api/v1/health", "a:b", "", "?x"}) {
    EXPECT_FALSE(http::ParseTarget(target)) << target;
  }
  EXPECT_EQ(http::ParseTarget("/a%zz").error().text, "bad percent-escape \"%zz\" in the path");
}

}  // namespace
