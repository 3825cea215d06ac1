#include "internals/auth/hash_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using auth::HashEngine;
using auth::JobEnd;
using auth::JobResult;
using auth::detail::HashBytes;
using auth::detail::Salt;

constexpr int kCost = 4;

Salt SaltFor(int i) {
  Salt salt{};
  salt.fill(static_cast<std::uint8_t>(i * 37 + 1));
  return salt;
}

HashBytes OneLane(const std::string& password, const Salt& salt, int cost = kCost) {
  const auth::detail::LaneInput input{password, &salt};
  HashBytes out;
  auth::detail::BcryptLanes(cost, {&input, 1}, {&out, 1});
  return out;
}

auth::HashEngineOptions Options(unsigned threads, std::size_t lanes) {
  return {
      .threads = threads, .max_lanes = lanes, .nice = 0, .queue_limit = std::chrono::seconds(5)};
}

// Runs `count` jobs from coroutines on one event loop; each result lands at its index.
// Every test declares its loop before its engine: an engine thread may still be inside its post to
// the loop when the loop's run() returns, so the loop goes only after the engine has joined it.
struct Batch {
  std::vector<JobResult> results;
  std::vector<std::thread::id> resumed_on;
  std::thread::id loop_thread;
  std::size_t waiting_at_first_result = 0;
};

Batch RunJobs(asio::io_context& io, HashEngine& engine, int count,
              std::shared_ptr<async::Departure> departure = nullptr, int cost = kCost) {
  io.restart();
  Batch batch;
  batch.results.resize(count);
  batch.resumed_on.resize(count);
  int finished = 0;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          JobResult result = co_await engine.Hash("password " + std::to_string(i), SaltFor(i), cost,
                                                  auth::JobTerms(departure));
          if (finished++ == 0) batch.waiting_at_first_result = engine.Stats().waiting;
          batch.results[i] = result;
          batch.resumed_on[i] = std::this_thread::get_id();
        },
        asio::detached);
  }
  batch.loop_thread = std::this_thread::get_id();
  io.run();
  return batch;
}

struct LaneCase {
  unsigned threads;
  std::size_t lanes;
  int jobs;
};

std::string CaseName(const ::testing::TestParamInfo<LaneCase>& info) {
  const LaneCase& c = info.param;
  return std::to_string(c.threads) + "Threads" + std::to_string(c.lanes) + "Lanes" +
         std::to_string(c.jobs) + "Jobs";
}

class Engine : public ::testing::TestWithParam<LaneCase> {};

// However jobs are grouped into batches, each gets its own password's hash, on the caller's
// event loop.
TEST_P(Engine, EveryJobGetsItsOwnHashOnTheCallersLoop) {
  asio::io_context io;
  HashEngine engine(Options(GetParam().threads, GetParam().lanes), 0.01);
  Batch batch = RunJobs(io, engine, GetParam().jobs);
  for (int i = 0; i < GetParam().jobs; ++i) {
    ASSERT_EQ(batch.results[i].end, JobEnd::kHashed) << i;
    EXPECT_EQ(batch.results[i].hash, OneLane("password " + std::to_string(i), SaltFor(i))) << i;
    EXPECT_EQ(batch.resumed_on[i], batch.loop_thread) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Engine,
                         ::testing::Values(LaneCase{1, 1, 5}, LaneCase{1, 4, 9}, LaneCase{2, 4, 17},
                                           LaneCase{2, 6, 3}, LaneCase{3, 2, 1}),
                         CaseName);

TEST(EngineOrder, AResultIsNotHeldBackBehindWaitingJobs) {
  asio::io_context io;
  HashEngine engine(Options(1, 2), 0.01);
  Batch batch = RunJobs(io, engine, 30, nullptr, 6);
  // The first coroutine resumed while most of the jobs still waited.
  EXPECT_GE(batch.waiting_at_first_result, 20u);
}

TEST(EngineRefusals, AJobWhoseClientHasGoneIsNotRun) {
  asio::io_context io;
  HashEngine engine(Options(1, 4), 0.01);
  auto departure = std::make_shared<async::Departure>();
  departure->Leave();
  Batch batch = RunJobs(io, engine, 3, departure);
  for (const JobResult& result : batch.results) EXPECT_EQ(result.end, JobEnd::kClientGone);
  EXPECT_EQ(engine.Stats().waiting, 0u);
}

// The coroutine of a client that leaves resumes at once, not when a thread would have reached its
// job: here while the only thread still hashes a long job submitted before it.
TEST(EngineRefusals, AClientLeavingWhileItsJobWaitsResumesAtOnce) {
  asio::io_context io;
  HashEngine engine(Options(1, 1), 0.01);
  std::vector<std::string> ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await engine.Hash("long", SaltFor(1), 12, {});
        ended.push_back("long job");
      },
      asio::detached);
  auto departure = std::make_shared<async::Departure>();
  JobResult left;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        left = co_await engine.Hash("queued", SaltFor(2), kCost, auth::JobTerms(departure));
        ended.push_back("departed");
      },
      asio::detached);
  asio::post(io, [&] { departure->Leave(); });
  io.run();
  EXPECT_EQ(left.end, JobEnd::kClientGone);
  EXPECT_EQ(ended, (std::vector<std::string>{"departed", "long job"}));
}

TEST(EngineRefusals, ShutdownRefusesTheWaitingJobsOnly) {
  asio::io_context io;
  HashEngine engine(Options(1, 1), 0.01);
  std::vector<JobEnd> ends(12, JobEnd::kHashed);
  for (int i = 0; i < 12; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          JobResult result = co_await engine.Hash("pw", SaltFor(i), 8, {});
          ends[i] = result.end;
          if (i == 0) engine.BeginShutdown();  // the rest wait (one thread, one lane)
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ends[0], JobEnd::kHashed);
  int refused = 0;
  for (JobEnd end : ends) refused += end == JobEnd::kShuttingDown;
  EXPECT_GE(refused, 10);  // at most one more job had started when shutdown began
  EXPECT_TRUE(engine.shutting_down());

  // A request already under way when shutdown began still gets its job done.
  Batch late = RunJobs(io, engine, 1);
  EXPECT_EQ(late.results[0].end, JobEnd::kHashed);
}

TEST(EngineLoad, BusyWhileTheWaitingWorkExceedsTheLimit) {
  auth::HashEngineOptions options = Options(1, 1);
  options.queue_limit = std::chrono::milliseconds(50);
  // A first estimate of 10 ms per cost-10 job: 2^(8-10) of that per cost-8 job.
  asio::io_context io;
  HashEngine engine(options, 0.010);
  EXPECT_FALSE(engine.Busy(std::chrono::steady_clock::now()));
  bool busy_seen = false;
  int done = 0;
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await engine.Hash("pw", SaltFor(i), 8, {});
          busy_seen = busy_seen || engine.Busy(std::chrono::steady_clock::now());
          ++done;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 40);
  EXPECT_TRUE(busy_seen);  // 40 cost-8 jobs are about 100 ms of work at the first estimate
  EXPECT_FALSE(engine.Busy(std::chrono::steady_clock::now()));
  EXPECT_EQ(engine.Stats().waiting, 0u);
}

// A job that cannot start by its time is not run: its request waited as long as it may.
TEST(EngineRefusals, AJobPastItsStartByIsNotRun) {
  asio::io_context io;
  HashEngine engine(Options(1, 1), 0.01);
  JobResult late;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        late = co_await engine.Hash(
            "late", SaltFor(3), kCost,
            auth::JobTerms(nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(late.end, JobEnd::kNotInTime);
}

// The time a request has already spent counts against the limit.
TEST(EngineLoad, TheTimeARequestWaitedAlreadyCounts) {
  auth::HashEngineOptions options = Options(1, 1);
  options.queue_limit = std::chrono::milliseconds(50);
  HashEngine engine(options, 0.010);
  auto reservation = engine.Reserve();  // 10 ms of work ahead
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.Busy(now));
  EXPECT_FALSE(engine.Busy(now - std::chrono::milliseconds(30)));
  EXPECT_TRUE(engine.Busy(now - std::chrono::milliseconds(45)));
}

// A login admitted before its lookup counts as waiting work until its hash is submitted.
TEST(EngineLoad, ReservationsCountAsWaitingWork) {
  auth::HashEngineOptions options = Options(1, 1);
  options.queue_limit = std::chrono::milliseconds(55);
  HashEngine engine(options, 0.010);  // 10 ms per cost-10 job: five fit the limit, six do not
  std::vector<HashEngine::Reservation> admitted;
  for (int i = 0; i < 5; ++i) admitted.push_back(engine.Reserve());
  EXPECT_FALSE(engine.Busy(std::chrono::steady_clock::now()));
  admitted.push_back(engine.Reserve());
  EXPECT_TRUE(engine.Busy(std::chrono::steady_clock::now()));
  admitted.back().Release();
  EXPECT_FALSE(engine.Busy(std::chrono::steady_clock::now()));
  admitted.clear();
  EXPECT_FALSE(engine.Busy(std::chrono::steady_clock::now()));
}

struct ShareCase {
  std::size_t waiting;
  std::size_t idle_threads;
  std::size_t lanes;
};

class BatchShare : public ::testing::TestWithParam<ShareCase> {};

// A job alone runs as one lane (one hash's time); jobs that a free thread finds behind busy ones
// fill its lanes.
TEST_P(BatchShare, IsTheThreadsShareOfTheQueueWithinTheLanes) {
  EXPECT_EQ(auth::detail::BatchLanes(GetParam().waiting, GetParam().idle_threads, 6),
            GetParam().lanes);
}

INSTANTIATE_TEST_SUITE_P(Queues, BatchShare,
                         ::testing::Values(ShareCase{1, 2, 1}, ShareCase{2, 2, 1},
                                           ShareCase{3, 2, 2}, ShareCase{8, 2, 4},
                                           ShareCase{12, 2, 6}, ShareCase{100, 2, 6},
                                           ShareCase{5, 1, 5}, ShareCase{3, 1, 3}));

}  // namespace
