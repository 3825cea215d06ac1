/*
 * Checks the server's two path functions against tables of input and output. CleanPath brings a
 * path to its canonical form, and every row also holds IsCleanPath to the same answer. EscapePath
 * percent-encodes a path for use in a URL.
 */
#include "internals/server/path.hpp"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
  std::string_view in, out;
};
class CleanPath : public ::testing::TestWithParam<CleanCase> {};
TEST_P(CleanPath, MatchesCanonicalForm) {
  EXPECT_EQ(server::CleanPath(GetParam().in), GetParam().out);
  // IsCleanPath must accept a path exactly when CleanPath would leave it alone. The check after it
  // shows that one cleaning is enough.
  EXPECT_EQ(server::IsCleanPath(GetParam().in), GetParam().in == GetParam().out);
  EXPECT_TRUE(server::IsCleanPath(GetParam().out));
}
// A trailing slash survives, even after a dot as in "/a/./", but a final "." or ".." leaves none.
// Going up from the root stays there, and names such as "..b" are ordinary.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPath,
    ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"//", "/"},
                      CleanCase{"*", "/*"}, CleanCase{"api", "/api"},
                      CleanCase{"/user//register", "/user/register"},
                      CleanCase{"/user/./login", "/user/login"},
                      CleanCase{"/user/x/../register", "/user/register"},
                      CleanCase{"/../api/v1/health", "/api/v1/health"},
                      CleanCase{"/user/register/.", "/user/register"},
                      CleanCase{"/user/register/./", "/user/register/"},
                      CleanCase{"/api/v1/health/", "/api/v1/health/"},
                      CleanCase{"/a/b/../../..", "/"}, CleanCase{"/a/b/../../../", "/"},
                      CleanCase{"/..", "/"}, CleanCase{"/a/..b/.c", "/a/..b/.c"},
                      CleanCase{"/a/./", "/a/"}, CleanCase{"///a///b///", "/a/b/"},
                      CleanCase{"/a/b/..", "/a"}, CleanCase{"/.", "/"}, CleanCase{"/./", "/"}));

struct EscapeCase {
  std::string_view in, out;
};
class EscapePath : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(server::EscapePath(GetParam().in), GetParam().out);
}
// Encoding goes byte by byte in upper-case hex, so a two-byte character gives two escapes. A bare
// "?", "#" or "%" would be read as the start of a query, fragment or escape. The row with a zero
// byte states its length of 3, or the view would end after the slash.
INSTANTIATE_TEST_SUITE_P(
    Paths, EscapePath,
    ::testing::Values(
        EscapeCase{"/user/register", "/user/register"}, EscapeCase{"/a-b_c.d~e", "/a-b_c.d~e"},
        EscapeCase{"/$&+,/:;=@", "/$&+,/:;=@"}, EscapeCase{"/a b", "/a%20b"},
        EscapeCase{"/?#%", "/%3F%23%25"}, EscapeCase{"/\xc3\xa9", "/%C3%A9"},
        EscapeCase{"/*", "/%2A"}, EscapeCase{std::string_view("/\0\x7f", 3), "/%00%7F"},
        EscapeCase{"/!'()[]{}\"<>\\^`|", "/%21%27%28%29%5B%5D%7B%7D%22%3C%3E%5C%5E%60%7C"}));

}  // namespace
