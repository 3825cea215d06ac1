/*
 * Checks which `$n` marks in a piece of SQL are reported as parameters and which are passed over
 * because they sit in strings, quoted names, comments, dollar-quoted bodies or longer names. Each
 * case lists the expected marks in text order, repeats included.
 */
#include "internals/db/placeholders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using db::detail::FindPlaceholders;

struct Case {
  const char* name;
  std::string sql;
  // Each parameter found: its text and its number.
  std::vector<std::pair<std::string, std::size_t>> found;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Placeholders : public ::testing::TestWithParam<Case> {};

TEST_P(Placeholders, AreFoundWhereTheServerSeesParameters) {
  const Case& c = GetParam();
  std::vector<std::pair<std::string, std::size_t>> found;
  for (const auto& placeholder : FindPlaceholders(c.sql)) {
    // The range is half-open: in "SELECT $2, $1, $2" the first mark has begin 7 and end 9, so
    // substr(7, 2) gives "$2".
    found.emplace_back(c.sql.substr(placeholder.begin, placeholder.end - placeholder.begin),
                       placeholder.number);
  }
  EXPECT_EQ(found, c.found) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placeholders,
    ::testing::Values(
        Case{"None", "SELECT 1", {}},
        Case{"InOrderOfText", "SELECT $2, $1, $2", {{"$2", 2}, {"$1", 1}, {"$2", 2}}},
        Case{"SeveralDigits", "SELECT $10+$1", {{"$10", 10}, {"$1", 1}}},
        Case{"AtTheEnd", "LIMIT $2", {{"$2", 2}}},
        Case{"BesideCastsAndParentheses", "($1::text)=$2", {{"$1", 1}, {"$2", 2}}},
        Case{"NotInAString", "SELECT '$1', $2, 'it''s $3'", {{"$2", 2}}},
        Case{"NotInAnEscapeString", R"(SELECT E'\'$1', $2)", {{"$2", 2}}},
        Case{"ANameEndingInEIsNoEscapeString", R"(SELECT name'\', $1)", {{"$1", 1}}},
        Case{"NotInAQuotedName", R"(SELECT "a$1""$2", $3)", {{"$3", 3}}},
        Case{"NotInALineComment", "SELECT $1 -- $2\n, $3", {{"$1", 1}, {"$3", 3}}},
        Case{"NotInANestedBlockComment", "SELECT /* $1 /* $2 */ $3 */ $4", {{"$4", 4}}},
        Case{"NotInADollarQuotedBody", "SELECT $$ $1 $$, $tag$ $2 $$ $tag$, $3", {{"$3", 3}}},
        Case{"NotPartOfAName", "SELECT a$1, $1", {{"$1", 1}}},
        Case{"UnterminatedStringHidesTheRest", "SELECT '$1, $2", {}},
        Case{"TooManyDigitsIsNumberZero", "SELECT $12345678901", {{"$12345678901", 0}}},
        Case{"LoneDollar", "SELECT $ $a", {}}));

}  // namespace
