/*
 * Checks how an executed statement is turned into console text. ShownSQL puts the arguments into
 * the SQL, the record functions wrap that text in time, location, duration, row count and colours,
 * and Trace decides which record, if any, goes to standard output. The first two are compared as
 * exact strings with fixed times, while Trace is run on a real clock and searched for telling
 * fragments.
 */
#include "internals/db/statement_log.hpp"
#include "internals/db/statement_records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>

#include "tests/unit/support/local_time.hpp"

namespace {

using db::detail::Arg;
using db::detail::Integer;
using db::detail::Secret;
using db::detail::Text;

// The cases below fill these fields by position, so their order matters. `shown` is the exact text
// expected from `sql` and `args`.
struct ShownCase {
  const char* name;
  std::string sql;
  std::vector<Arg> args;
  std::string shown;
};

// Test names show the case's name.
void PrintTo(const ShownCase& c, std::ostream* os) {
  *os << c.name;
}

// Inside TEST_P the plain name ShownSQL means this fixture, so the function of the same name has
// to be called with its namespace.
class ShownSQL : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownSQL, SubstitutesEachParameterOnceFromLeftToRight) {
  EXPECT_EQ(db::detail::ShownSQL(GetParam().sql, GetParam().args), GetParam().shown);
}

// Ten arguments are the fewest that tell "$10" from "$1" followed by a zero: the case using them
// expects 'v10', not 'v1' and a 0.
std::vector<Arg> TenArgs() {
  std::vector<Arg> args;
  for (int i = 1; i <= 10; ++i) args.push_back(Text("v" + std::to_string(i)));
  return args;
}

// Quotes are doubled, and a "$1" that arrives inside a value is left alone, as the SQL is walked
// once. The length limit counts the value without its quotes: 300 bytes are cut to 256 and the
// other 44 are reported. The text with a zero byte passes its length of 6, since a plain C string
// would end after "a". Some literals are split in two because a hex escape would otherwise swallow
// the digits or letters that follow it.
INSTANTIATE_TEST_SUITE_P(
    Statements, ShownSQL,
    ::testing::Values(
        ShownCase{
            "Lookup",
            R"(SELECT * FROM "users" WHERE email = $1 ORDER BY "users"."id" LIMIT $2)",
            {Text("ann@example.com"), Integer(1)},
            R"(SELECT * FROM "users" WHERE email = 'ann@example.com' ORDER BY "users"."id" LIMIT 1)"},
        ShownCase{"QuotesDoubled", "x = $1", {Text("O'Brien''s")}, "x = 'O''Brien''''s'"},
        ShownCase{"DollarInsideValueIsNotReplacedAgain",
                  "a = $1 AND b = $2",
                  {Text("$2 costs $1"), Text("two")},
                  "a = '$2 costs $1' AND b = 'two'"},
        ShownCase{"TenthBeforeFirst", "$10,$1", TenArgs(), "'v10','v1'"},
        ShownCase{"ParameterSignInsideALiteralStays",
                  "x = '$1' AND y = $1",
                  {Text("a")},
                  "x = '$1' AND y = 'a'"},
        ShownCase{"ParameterWithoutArgumentStays", "$1 $3 $0 $", {Text("a")}, "'a' $3 $0 $"},
        ShownCase{
            "HugeNumberStays", "$99999999999999999999999", {Text("a")}, "$99999999999999999999999"},
        ShownCase{
            "SecretRedacted",
            R"(INSERT INTO "users" ("name","email","password") VALUES ($1,$2,$3) RETURNING "id")",
            {Text("Ann"), Text("a@b"), Secret("$2a$10$abcdefghijklmnopqrstuv")},
            R"(INSERT INTO "users" ("name","email","password") VALUES ('Ann','a@b','[redacted]') RETURNING "id")"},
        ShownCase{"EmptyText", "e = $1", {Text("")}, "e = ''"},
        // Values come from clients: no control byte reaches the console raw.
        ShownCase{
            "ForgedLinesAndTerminalSequencesEscaped",
            "e = $1",
            {Text("x\r\n2026/12/16 07:00:00 listening on :8080\n\x1b[2J\x1b]0;pwned\x07")},
            "e = 'x\\r\\n2026/12/16 07:00:00 listening on :8080\\n\\x1b[2J\\x1b]0;pwned\\x07'"},
        ShownCase{"ZeroTabAndDelEscaped",
                  "n = $1",
                  {Text(std::string("a\0b\tc\x7f", 6))},
                  "n = 'a\\x00b\\tc\\x7f'"},
        ShownCase{"C1ControlsEscapedOtherTextKept",
                  "n = $1",
                  {Text("\xc2\x9b"
                        "2J \xc3\xa9t\xc3\xa9 \xe2\x82\xac")},
                  "n = '\\u009b2J \xc3\xa9t\xc3\xa9 \xe2\x82\xac'"},
        ShownCase{"LongValueCut",
                  "e = $1",
                  {Text(std::string(300, 'a'))},
                  "e = '" + std::string(256, 'a') + "…(+44 bytes)'"},
        ShownCase{"ValueOfExactlyTheLimitWhole",
                  "e = $1",
                  {Text(std::string(256, 'b'))},
                  "e = '" + std::string(256, 'b') + "'"}));

TEST(StatementLogRecords, ErrorRecordByteForByte) {
  // LocalTime builds the moment from local calendar fields, so the expected stamp is the same in
  // whatever time zone the tests run.
  auto when = LocalTime(2026, 3, 2, 9, 5, 3);
  EXPECT_EQ(db::detail::ErrorRecord(when, "internals/auth/handler.cpp:88", "record not found",
                                    "0.734", 0, "SELECT 1"),
            "\r\n2026/03/02 09:05:03 \x1b[31;1minternals/auth/handler.cpp:88 \x1b[35;1mrecord not "
            "found\n\x1b[0m\x1b[33m[0.734ms] \x1b[34;1m[rows:0]\x1b[0m SELECT 1\n");
  // An empty location still leaves its colour codes and the blank after them, and kNoRowCount is
  // shown as "-", which keeps it distinct from a real count of 0.
  EXPECT_EQ(db::detail::ErrorRecord(when, "", "boom", "1.000", db::detail::kNoRowCount, "Q"),
            "\r\n2026/03/02 09:05:03 \x1b[31;1m \x1b[35;1mboom\n\x1b[0m\x1b[33m[1.000ms] "
            "\x1b[34;1m[rows:-]\x1b[0m Q\n");
}

TEST(StatementLogRecords, SlowRecordByteForByte) {
  auto when = LocalTime(2026, 12, 31, 23, 59, 59);
  // The threshold in the heading is fixed text; the measured 250.125 ms appears only in the
  // brackets.
  EXPECT_EQ(db::detail::SlowRecord(when, "internals/db/postgre.cpp:20", "250.125", 1, "SELECT 1"),
            "\r\n2026/12/31 23:59:59 \x1b[32minternals/db/postgre.cpp:20 \x1b[33mSLOW SQL >= "
            "200ms\n\x1b[0m\x1b[31;1m[250.125ms] \x1b[33m[rows:1]\x1b[35m SELECT 1\x1b[0m\n");
}

TEST(StatementLogRecords, MessageRecordByteForByte) {
  auto when = LocalTime(2026, 1, 1, 0, 0, 0);
  EXPECT_EQ(db::detail::MessageRecord(when, "internals/db/postgre.cpp:10",
                                      "failed to initialize database, got error x"),
            "\r\n2026/01/01 00:00:00 \x1b[35minternals/db/postgre.cpp:10\n\x1b[0m\x1b[31m[error] "
            "\x1b[0mfailed to initialize database, got error x\n");
}

TEST(StatementLogRecords, NoSecondLineFeedAfterSqlEndingInOne) {
  // Time 0 prints differently from zone to zone, so only the end of the record is checked.
  auto record = db::detail::ErrorRecord(0, "f:1", "e", "0.001", 0, "SELECT 1\n");
  EXPECT_TRUE(record.ends_with("SELECT 1\n"));
  EXPECT_FALSE(record.ends_with("\n\n"));
}

TEST(StatementLogPieces, MillisecondsHaveThreeDecimals) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(db::detail::Milliseconds(nanoseconds(734'000)), "0.734");
  // 1,234,567 ns are 1.234567 ms, and the expected 1.235 shows that the last digit is rounded, not
  // cut off.
  EXPECT_EQ(db::detail::Milliseconds(nanoseconds(1'234'567)), "1.235");
  EXPECT_EQ(db::detail::Milliseconds(std::chrono::milliseconds(200)), "200.000");
  EXPECT_EQ(db::detail::Milliseconds(nanoseconds(0)), "0.000");
}

TEST(StatementLogPieces, LocationIsFileAndLineOrEmpty) {
  // The expected text is built from the same object, so moving this line or the file does not
  // break the test.
  auto here = std::source_location::current();
  EXPECT_EQ(db::detail::Location(here),
            std::string(here.file_name()) + ":" + std::to_string(here.line()));
  EXPECT_EQ(db::detail::Location(std::source_location{}), "");
}

// Runs Trace once and returns what it printed. The start time is moved back by `ago`, so a slow
// statement needs no sleep. The argument holds a quote, so the output also shows whether Trace
// passes the SQL through the substitution.
std::string Traced(std::chrono::milliseconds ago, const errors::Error* error) {
  const std::array args{Text("it's")};
  db::detail::StatementCounters counters;
  ::testing::internal::CaptureStdout();
  db::detail::Trace(counters, std::source_location::current(), db::detail::Clock::now() - ago, 1,
                    error, "SELECT $1", args);
  return ::testing::internal::GetCapturedStdout();
}

TEST(StatementLogTrace, WritesNothingForAQuickSuccess) {
  // Practically no time has passed since the start, far below the 200 ms at which a success is
  // recorded.
  EXPECT_EQ(Traced(std::chrono::milliseconds(0), nullptr), "");
}

TEST(StatementLogTrace, WritesASlowRecordForASlowSuccess) {
  std::string out = Traced(std::chrono::milliseconds(1000), nullptr);
  EXPECT_NE(out.find("\x1b[33mSLOW SQL >= 200ms\n"), std::string::npos) << out;
  // SELECT $1 appears with the argument filled in and its quote doubled.
  EXPECT_NE(out.find("[rows:1]\x1b[35m SELECT 'it''s'\x1b[0m\n"), std::string::npos) << out;
}

// One second is over the threshold as well, so this fixes the precedence: an error replaces the
// slow record and does not add to it.
TEST(StatementLogTrace, WritesOnlyTheErrorRecordForASlowFailure) {
  errors::Error error{"ERROR: nope (SQLSTATE 42000)"};
  std::string out = Traced(std::chrono::milliseconds(1000), &error);
  EXPECT_EQ(out.find("SLOW SQL"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[35;1mERROR: nope (SQLSTATE 42000)\n"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("\r\n")) << out;
  // A record begins with "\r\n". Searching from offset 2 skips the first one, so another hit would
  // mean a second record.
  EXPECT_EQ(out.find("\r\n", 2), std::string::npos) << "one record only: " << out;
}

}  // namespace
