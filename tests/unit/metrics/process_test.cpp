/*
 * Checks the process figures in three steps. ParseStat works on made-up stat lines with a given
 * tick rate and page size, so its results can be compared exactly. ReadProcess reads the running
 * test itself and can only be held to plausible bounds. RenderProcess and RenderBuildInfo are then
 * checked for the lines they write from fixed values.
 */
#include "internals/metrics/process.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// A line of /proc/<pid>/stat: utime 250 and stime 50 ticks, started 12345 ticks after boot,
// 3133440 bytes of address space, 383 resident pages; `command` in parentheses.
std::string StatLine(const std::string& command) {
  // The numbers count by their position after the command, so adding or dropping one here would
  // shift those the test expects.
  return "11318 (" + command +
         ") R 11313 11313 10059 0 -1 4194304 101 0 0 0 250 50 0 0 20 0 1 0 12345 3133440 383 "
         "18446744073709551615 93966918193152 93966918213033 140734509395136 0 0 0 0 0 0 0 0 0 17 "
         "0 0 0 0 0 0\n";
}

struct StatCase {
  const char* name;
  std::string stat;
  bool readable;
};

void PrintTo(const StatCase& c, std::ostream* os) {
  *os << c.name;
}

class ProcessStat : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcessStat, GivesSecondsAndBytes) {
  // With 100 ticks a second, (250 + 50) / 100 gives 3 seconds of processor time and 12345 / 100
  // gives 123.45. Resident memory is counted in pages, hence 383 * 4096, while the address space
  // is already in bytes.
  auto fields = metrics::ParseStat(GetParam().stat, 100, 4096);
  ASSERT_EQ(fields.has_value(), GetParam().readable);
  // The refused rows end here, as there are no fields to look at.
  if (!fields) return;
  EXPECT_DOUBLE_EQ(fields->cpu_seconds, 3.0);
  EXPECT_DOUBLE_EQ(fields->start_seconds_since_boot, 123.45);
  EXPECT_DOUBLE_EQ(fields->virtual_bytes, 3133440);
  EXPECT_DOUBLE_EQ(fields->resident_bytes, 383.0 * 4096);
}

// The name "a b) R 1 (c" holds a false end of the command, so only the last closing parenthesis
// may count. Cut to 60 characters, the plain line stops inside utime, after the 2 of 250. The x in
// the last row stands in the place of utime as well.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcessStat,
    ::testing::Values(StatCase{"PlainCommand", StatLine("authsvc"), true},
                      // The command name may hold blanks and parentheses of its own.
                      StatCase{"CommandWithBlanksAndParentheses", StatLine("a b) R 1 (c"), true},
                      StatCase{"CutShort", StatLine("authsvc").substr(0, 60), false},
                      StatCase{"NoCommand", "11318 R 1 2 3", false},
                      StatCase{"NotANumber", "1 (x) R 1 1 1 0 -1 0 0 0 0 0 x 50 0 0 20 0 1 0 1 1 1",
                               false}));

// Ticks are divided by this rate, so zero is refused rather than turned into a figure.
TEST(ProcessStat, NeedsTicksPerSecond) {
  EXPECT_FALSE(metrics::ParseStat(StatLine("authsvc"), 0, 4096));
}

// The start time must be in seconds since the epoch; one still counted from boot would fall far
// below 1.6e9.
TEST(ProcessReadings, OfThisProcessArePlausible) {
  auto readings = metrics::ReadProcess();
  ASSERT_TRUE(readings);
  EXPECT_GT(readings->resident_bytes, 0);
  EXPECT_GE(readings->virtual_bytes, readings->resident_bytes);
  EXPECT_GE(readings->open_fds, 3);  // standard input, output and error at least
  EXPECT_GE(readings->max_fds, readings->open_fds);
  EXPECT_GT(readings->start_time_seconds, 1.6e9);
}

// The start time needs twelve significant digits, so formatting with the six that streams use by
// default would fail here.
TEST(ProcessExposition, NamesEveryFamilyAndTheBuild) {
  std::string text = metrics::RenderProcess({.cpu_seconds = 1.5,
                                             .resident_bytes = 4096,
                                             .virtual_bytes = 8192,
                                             .open_fds = 7,
                                             .max_fds = 1024,
                                             .start_time_seconds = 1765890000.25});
  for (const char* sample :
       {"# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 1.5\n",
        "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 4096\n",
        "process_virtual_memory_bytes 8192\n", "process_open_fds 7\n", "process_max_fds 1024\n",
        "process_start_time_seconds 1765890000.25\n"}) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << " is not in\n" << text;
  }
  EXPECT_NE(metrics::RenderBuildInfo("1.2.3", "0123abcd4567")
                .find("authsvc_build_info{version=\"1.2.3\",revision=\"0123abcd4567\"} 1\n"),
            std::string::npos);
}

}  // namespace
