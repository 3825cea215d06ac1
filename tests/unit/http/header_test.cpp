/*
 * Checks that spellings of a header name meet under one canonical form, and how values are stored
 * and read back.
 */
#include "internals/http/header.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CanonicalName, CapitalisesEachDashSeparatedWord) {
  EXPECT_EQ(http::CanonicalName("content-type"), "Content-Type");
  EXPECT_EQ(http::CanonicalName("SET-COOKIE"), "Set-Cookie");
  EXPECT_EQ(http::CanonicalName("x-content-type-options"), "X-Content-Type-Options");
  EXPECT_EQ(http::CanonicalName("bad name"), "bad name");  // not a token: kept as is
}

TEST(Header, AddKeepsEveryValueAndIteratesNamesInOrder) {
  http::Header header;
  header.Add("set-cookie", "a=1");
  header.Add("Set-Cookie", "b=2");
  header.Set("content-type", "text/plain");
  // With two values stored, Get returns the first and Values returns both in the order added.
  EXPECT_EQ(header.Get("SET-COOKIE"), "a=1");
  ASSERT_NE(header.Values("Set-Cookie"), nullptr);
  EXPECT_EQ(*header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  std::vector<std::string> names;
  for (const auto& [name, values] : header) names.push_back(name);
  // Content-Type was set last but comes first: iteration goes by name, not by insertion.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Set-Cookie"}));
  EXPECT_FALSE(header.Has("Cookie"));
  EXPECT_EQ(header.Get("Cookie"), "");
}

}  // namespace
