/*
 * Checks how settings::Read turns environment variables into settings, and calls the parsers for
 * durations and for the heads budget directly. A result holds either a value or an error, and the
 * errors from Read name the variable and quote its text. The environment is shared by the whole
 * process, so each test that sets a variable unsets it again; a bad value left behind would make
 * later calls of Read fail.
 */
#include "internals/settings/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// A row without a value expects a refusal, with the general message unless it names another one.
struct DurationCase {
  const char* text;
  std::optional<std::chrono::milliseconds> value;
  const char* error = "not a duration such as 500ms, 5s or 1m";
};

constexpr const char* kZero = "a duration of zero is no limit to work within";

class Duration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Duration, ReadsANumberAndAUnit) {
  auto parsed = settings::ParseDuration(GetParam().text);
  if (!GetParam().value) {
    ASSERT_FALSE(parsed) << GetParam().text;
    EXPECT_EQ(parsed.error().text, GetParam().error);
    return;
  }
  ASSERT_TRUE(parsed) << GetParam().text;
  EXPECT_EQ(*parsed, *GetParam().value);
}

// Values are kept in whole milliseconds: "1.5s" is 1500, but "0.0001s" is a tenth of one and is
// refused as zero. A missing unit, a blank before the unit, a sign, hours and a number as large as
// 1e13 seconds get the general message.
INSTANTIATE_TEST_SUITE_P(Texts, Duration,
                         ::testing::Values(DurationCase{"5s", 5s}, DurationCase{"500ms", 500ms},
                                           DurationCase{"1.5s", 1500ms}, DurationCase{"2m", 120s},
                                           DurationCase{"0s", {}, kZero},
                                           DurationCase{"0ms", {}, kZero},
                                           DurationCase{"0.0001s", {}, kZero},
                                           DurationCase{"1ms", 1ms}, DurationCase{"5", {}},
                                           DurationCase{"s", {}}, DurationCase{"-1s", {}},
                                           DurationCase{"5 s", {}}, DurationCase{"1h", {}},
                                           DurationCase{"1e13s", {}}, DurationCase{"", {}}));

TEST(Settings, DefaultsAndAnUnreadableValue) {
  // The variable may be set where the tests are run, which would hide the default.
  unsetenv("HASH_QUEUE_LIMIT");
  auto defaults = settings::Read();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->hash_queue_limit, 5s);

  setenv("HASH_QUEUE_LIMIT", "250ms", 1);
  auto set = settings::Read();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->hash_queue_limit, 250ms);

  setenv("HASH_QUEUE_LIMIT", "soon", 1);
  auto bad = settings::Read();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "HASH_QUEUE_LIMIT=\"soon\": not a duration such as 500ms, 5s or 1m");
  unsetenv("HASH_QUEUE_LIMIT");
}

// Every duration setting refuses zero, and names itself in the error.
TEST(Settings, EveryDurationRefusesZero) {
  for (const char* name : {"HASH_QUEUE_LIMIT", "REQUEST_HEAD_TIMEOUT", "REQUEST_BODY_TIMEOUT",
                           "REPLY_STALL_TIMEOUT", "DATABASE_TIMEOUT"}) {
    setenv(name, "0s", 1);
    auto read = settings::Read();
    // Unsetting comes before the assertions, because a failed ASSERT leaves the test at once and
    // "0s" would stay set for the tests that follow.
    unsetenv(name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().text, std::string(name) + "=\"0s\": " + kZero);
  }
}

TEST(Settings, DatabaseTimeout) {
  unsetenv("DATABASE_TIMEOUT");
  EXPECT_EQ(settings::Read()->database_timeout, 10s);
  setenv("DATABASE_TIMEOUT", "1500ms", 1);
  EXPECT_EQ(settings::Read()->database_timeout, 1500ms);
  unsetenv("DATABASE_TIMEOUT");
}

// The head budget is shared out among the event loops; a share of nothing would be no limit.
TEST(Settings, AHeadsBudgetSmallerThanTheLoopsIsRefused) {
  // 64 << 20 is 67108864 bytes. With 4 loops, "4" is the smallest budget accepted, one byte each,
  // and "3" would leave a share of zero in whole bytes.
  EXPECT_EQ(settings::ParseHeadsBudget("64MiB", 4), std::size_t{64} << 20);
  EXPECT_EQ(settings::ParseHeadsBudget("4", 4), 4u);
  for (const char* text : {"0", "3"}) {
    auto refused = settings::ParseHeadsBudget(text, 4);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text,
              "less than one byte for each of the 4 event loops is no limit at all");
  }
  EXPECT_FALSE(settings::ParseHeadsBudget("lots", 4));
}

// The address is kept as the text given, and without the variable it is empty. The refused ones
// are a host name, an address with no port, a port above 65535 and a port that is not a number.
TEST(Settings, TheMetricsAddressIsCheckedWithTheOthers) {
  setenv("METRICS_ADDR", ":9464", 1);
  auto read = settings::Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->metrics_address, ":9464");
  for (const char* bad : {"localhost:9464", "127.0.0.1", "127.0.0.1:99999", "[::1]:x"}) {
    setenv("METRICS_ADDR", bad, 1);
    read = settings::Read();
    ASSERT_FALSE(read) << bad;
    // Only the start of the message is compared, which leaves open what follows it.
    EXPECT_TRUE(read.error().text.starts_with("METRICS_ADDR=\"" + std::string(bad) +
                                              "\": not an address to listen on"))
        << read.error().text;
  }
  unsetenv("METRICS_ADDR");
  EXPECT_EQ(settings::Read()->metrics_address, "");
}

}  // namespace
