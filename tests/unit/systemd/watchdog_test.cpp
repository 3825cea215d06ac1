/*
 * Checks when the systemd watchdog sends a keep-alive and how its timeout is read from the
 * environment. Each table row plays loop indexes into a fresh watchdog whose callback merely
 * counts, so sends are observed without a service manager.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "internals/systemd/systemd_notify.hpp"

namespace {

// Beats of the loops, in order, and the keep-alives sent after each.
struct BeatsCase {
  const char* name;
  std::size_t loops;
  std::vector<std::size_t> beats;
  int sent;
};

void PrintTo(const BeatsCase& c, std::ostream* os) {
  *os << c.name;
}

class Watchdog : public ::testing::TestWithParam<BeatsCase> {};

TEST_P(Watchdog, SendsOnlyWhenEveryLoopHasBeatenSinceTheLastKeepAlive) {
  int sent = 0;
  systemd_notify::Watchdog watchdog(GetParam().loops, [&] { ++sent; });
  for (std::size_t loop : GetParam().beats) watchdog.Beat(loop);
  EXPECT_EQ(sent, GetParam().sent);
}

// With two loops, beats 1, 0 complete one round and send once; the later 0s add nothing because
// loop 1 has not beaten again. Repeats by one loop never stand in for another.
INSTANTIATE_TEST_SUITE_P(
    Beats, Watchdog,
    ::testing::Values(BeatsCase{"OneLoopEveryBeat", 1, {0, 0, 0}, 3},
                      BeatsCase{"AllLoopsEachTime", 3, {1, 2, 0, 2, 1, 0}, 2},
                      // The first loop's beat sends; before the others beat it has nothing to say.
                      BeatsCase{"OthersNotYetBeaten", 3, {0, 1, 0}, 0},
                      BeatsCase{"OneStuckLoopStopsKeepAlives", 2, {1, 0, 0, 0, 0}, 1},
                      BeatsCase{"BeatsOfOthersAloneSendNothing", 2, {1, 1, 1}, 0},
                      BeatsCase{"ALoopOutOfRangeIsIgnored", 1, {5, 0}, 1}));

TEST(WatchdogTimeout, FollowsWatchdogUsecAndItsProcess) {
  // Cleared first, since an inherited id of another process would make the first expectation see
  // nullopt.
  unsetenv("WATCHDOG_PID");
  setenv("WATCHDOG_USEC", "2000000", 1);
  EXPECT_EQ(systemd_notify::WatchdogTimeout(), std::chrono::microseconds(2000000));
  // Meant for another process.
  setenv("WATCHDOG_PID", "1", 1);
  EXPECT_EQ(systemd_notify::WatchdogTimeout(), std::nullopt);
  unsetenv("WATCHDOG_PID");
  unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(systemd_notify::WatchdogTimeout(), std::nullopt);
}

}  // namespace
