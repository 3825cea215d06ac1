// The readiness probe on its own: what keeps a replica from being ready whatever its database says,
// and the pinging thread, which the probe owns: destroying a probe waits for the ping under way
// instead of leaving a thread that still writes into it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internals/monitoring/readiness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls the probe's reading until it has an outcome.
readiness::Probe::Reading Settled(readiness::Probe& probe) {
  auto reading = probe.Last();
  for (int i = 0; i < 200 && !reading.age; ++i) {
    std::this_thread::sleep_for(10ms);
    reading = probe.Last();
  }
  return reading;
}

TEST(ReadinessProbe, ReadyOnlyWhenThePingIsAnsweredAndNothingIsInTheWay) {
  struct Case {
    const char* what;
    readiness::Pinged pinged;
    std::optional<std::string> obstacle;
    bool ready;
  } cases[] = {
      {"answered", readiness::Pinged::kAnswered, std::nullopt, true},
      {"answered, no signing key", readiness::Pinged::kAnswered, "no signing key", false},
      {"failed", readiness::Pinged::kFailed, std::nullopt, false},
      {"no answer", readiness::Pinged::kNoAnswer, std::nullopt, false},
  };
  for (const Case& c : cases) {
    readiness::Probe probe([&] { return c.pinged; }, [&] { return c.obstacle; });
    auto reading = Settled(probe);
    ASSERT_TRUE(reading.age) << c.what;
    EXPECT_EQ(reading.ready, c.ready) << c.what;
  }
}

TEST(ReadinessProbe, StoppingIsNeverReady) {
  readiness::Probe probe([] { return readiness::Pinged::kAnswered; });
  ASSERT_TRUE(Settled(probe).ready);
  probe.Stopping();
  EXPECT_FALSE(probe.Last().ready);
}

// One ping at a time: readings taken while a ping runs join it rather than start more.
TEST(ReadinessProbe, ReadingsWhileAPingRunsStartNoOther) {
  std::atomic<int> pings{0};
  std::atomic<bool> release{false};
  readiness::Probe probe([&] {
    ++pings;
    while (!release) std::this_thread::sleep_for(1ms);
    return readiness::Pinged::kAnswered;
  });
  for (int i = 0; i < 20; ++i) probe.Last();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pings.load(), 1);
  release = true;
  EXPECT_TRUE(Settled(probe).ready);
}

// Under AddressSanitizer a ping that outlived its probe wrote into freed memory.
TEST(ReadinessProbe, DestroyedWhileAPingRunsWaitsForIt) {
  std::atomic<bool> finished{false};
  auto started = Clock::now();
  {
    readiness::Probe probe([&] {
      std::this_thread::sleep_for(200ms);
      finished = true;
      return readiness::Pinged::kNoAnswer;
    });
    probe.Last();  // starts the ping
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(finished.load());
  EXPECT_GE(Clock::now() - started, 200ms);
}

TEST(ReadinessProbe, DestroyedWithoutAPingAtOnce) {
  auto started = Clock::now();
  {
    readiness::Probe probe([] { return readiness::Pinged::kAnswered; });
  }
  EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
