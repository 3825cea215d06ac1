#pragma once

// The hashing engine: every bcrypt hash and comparison of a request runs here as a job. One thread
// per core, below the I/O threads' priority, takes up to `lanes` waiting jobs of the same cost and
// runs them interleaved in one loop; a job that waits alone runs as one lane, so nothing waits to
// fill a batch. A finished job resumes its coroutine on that coroutine's own executor at once.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internals/async/offload.hpp"
#include "internals/auth/eksblowfish.hpp"

namespace auth {

// Set by the connection when the client has gone; a job whose client has gone is not run.
using ClientGone = std::shared_ptr<const std::atomic<bool>>;

struct HashEngineOptions {
  unsigned threads = 0;   // 0: one per core
  std::size_t lanes = 4;  // the most jobs one thread interleaves, 1 to detail::kMaxLanes
  int nice = 10;          // how much lower the hashing threads' priority is
  // New account requests are refused while the waiting work would take longer than this.
  std::chrono::milliseconds queue_limit = std::chrono::seconds(5);
};

// How a job ended.
enum class JobEnd : std::uint8_t {
  kHashed,
  kShuttingDown,  // refused: shutdown began while the job waited
  kClientGone,    // dropped: the client left before the job started
};

struct JobResult {
  JobEnd end = JobEnd::kHashed;
  detail::HashBytes hash{};
};

// What the engine is doing, for the operator's metrics.
struct HashEngineStats {
  std::size_t waiting = 0;       // jobs queued
  std::size_t lanes_in_use = 0;  // jobs being hashed right now
  double waiting_seconds = 0;    // the estimated time to start the last waiting job
};

// This thread's CPU time so far, in seconds.
double ThreadCpuSeconds();

class HashEngine {
 public:
  // `seconds_per_job` is a first estimate of a cost-10 job's share of a full batch, in CPU time of
  // a hashing thread; each full batch refines it.
  HashEngine(HashEngineOptions options, double seconds_per_job);
  ~HashEngine();
  HashEngine(const HashEngine&) = delete;
  HashEngine& operator=(const HashEngine&) = delete;

  // bcrypt of `password` (only its first 72 bytes count) under `salt` and `cost`, from a
  // coroutine.
  boost::asio::awaitable<JobResult> Hash(std::string password, detail::Salt salt, int cost,
                                         ClientGone gone);

  // True while the work already waiting would take longer than the queue limit.
  bool Busy() const;
  // Shutdown: the jobs waiting now end with kShuttingDown; running batches finish, and so do jobs
  // that requests already under way submit later (a login whose lookup was running, say).
  void BeginShutdown();
  // Requests that arrive from now on are not to start.
  bool shutting_down() const { return shutting_down_.load(std::memory_order_relaxed); }
  HashEngineStats Stats() const;

 private:
  struct Job {
    std::string password;
    detail::Salt salt;
    int cost;
    ClientGone gone;
    async::Completion<JobResult> done;
  };

  void Submit(Job job);
  void Work();
  // Takes up to `lanes` jobs of the first job's cost; jobs whose client has gone are ended. Call
  // with the lock held.
  std::vector<Job> TakeBatch(std::vector<Job>& gone);
  void RunBatch(std::vector<Job>& batch);
  // Cost-10 jobs' worth of hashing.
  static double Units(int cost);
  void UpdateEstimate();  // with the lock held

  const HashEngineOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  double waiting_units_ = 0;  // Σ Units(cost) over queue_
  double seconds_per_unit_;   // measured share of one cost-10 job in a batch
  std::size_t running_ = 0;   // jobs being hashed
  std::atomic<double> waiting_seconds_{0};
  std::atomic<bool> shutting_down_{false};
  bool ending_ = false;  // the destructor wants the threads to return
  std::vector<std::thread> threads_;
};

}  // namespace auth
