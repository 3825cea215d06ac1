#pragma once

// The hashing engine: every bcrypt hash and comparison of a request runs here as a job. One thread
// per core, below the I/O threads' priority, takes waiting jobs of the same cost and runs them
// interleaved in one loop: its share of the queue among the threads free at that moment, up to
// `max_lanes`, so a job that waits alone runs as one lane and nothing waits to fill a batch, while
// jobs that queue behind busy threads are worked off with the most hashes per core. A finished job
// resumes its coroutine on that coroutine's own executor at once.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internals/async/departure.hpp"
#include "internals/async/offload.hpp"
#include "internals/auth/eksblowfish.hpp"

namespace auth {

struct HashEngineOptions {
  unsigned threads = 0;                       // 0: one per core
  std::size_t max_lanes = detail::kMaxLanes;  // the most jobs one thread interleaves
  int nice = 10;                              // how much lower the hashing threads' priority is
  // New account requests are refused while the waiting work would take longer than this.
  std::chrono::milliseconds queue_limit = std::chrono::seconds(5);
};

// How a job ended.
enum class JobEnd : std::uint8_t {
  kHashed,
  kShuttingDown,  // refused: shutdown began while the job waited
  kClientGone,    // dropped: the client left before the job ended
  kNotInTime,     // refused: it could not start by its time
};

// The terms a job runs on: only while its client waits, and only if it can start by `start_by`.
// Not an aggregate on purpose: g++ 12 moves an aggregate made in the argument list of a coroutine
// call byte by byte, and would release the departure twice.
struct JobTerms {
  JobTerms() = default;
  explicit JobTerms(
      std::shared_ptr<async::Departure> departure,
      std::chrono::steady_clock::time_point start_by = std::chrono::steady_clock::time_point::max())
      : departure(std::move(departure)), start_by(start_by) {}

  std::shared_ptr<async::Departure> departure;
  std::chrono::steady_clock::time_point start_by = std::chrono::steady_clock::time_point::max();
};

struct JobResult {
  JobEnd end = JobEnd::kHashed;
  detail::HashBytes hash{};
};

// What the engine is doing, for the operator's metrics.
struct HashEngineStats {
  std::size_t waiting = 0;       // jobs queued
  std::size_t lanes_in_use = 0;  // jobs being hashed right now
};

namespace detail {
// The jobs a thread takes at a time from `waiting`: its share among the `idle_threads` (itself
// included) that are free to take jobs now, one at least, `max_lanes` at most.
std::size_t BatchLanes(std::size_t waiting, std::size_t idle_threads, std::size_t max_lanes);
}  // namespace detail

class HashEngine {
 public:
  // `seconds_per_job` is a first estimate of a cost-10 job's share of a full batch, in seconds
  // of a hashing thread; each full batch refines it.
  HashEngine(HashEngineOptions options, double seconds_per_job);
  ~HashEngine();
  HashEngine(const HashEngine&) = delete;
  HashEngine& operator=(const HashEngine&) = delete;

  // A request admitted now that will submit a cost-10 job after some other step (a login after
  // its database lookup): it counts as waiting work until it submits or is dropped.
  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(HashEngine* engine);
    Reservation(Reservation&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { Release(); }
    void Release();

   private:
    HashEngine* engine_ = nullptr;
  };
  Reservation Reserve() { return Reservation(this); }

  // bcrypt of `password` (only its first 72 bytes count) under `salt` and `cost`, from a
  // coroutine. When the client leaves first, the coroutine resumes at once with kClientGone.
  boost::asio::awaitable<JobResult> Hash(std::string password, detail::Salt salt, int cost,
                                         JobTerms terms);

  // True while a job of a request that arrived at `arrived` would wait past the queue limit,
  // counted from that arrival: the work waiting and reserved would take that long at the pace
  // batches have recently kept, or the oldest job has already waited that long.
  bool Busy(std::chrono::steady_clock::time_point arrived) const;
  // The latest start for a job of a request that arrived at `arrived`.
  std::chrono::steady_clock::time_point StartBy(
      std::chrono::steady_clock::time_point arrived) const {
    return arrived + options_.queue_limit;
  }
  // Shutdown: the jobs waiting now end with kShuttingDown; running batches finish, and so do jobs
  // that requests already under way submit later (a login whose lookup was running, say).
  void BeginShutdown();
  // Requests that arrive from now on are not to start.
  bool shutting_down() const { return shutting_down_.load(std::memory_order_relaxed); }
  HashEngineStats Stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::string password;
    detail::Salt salt;
    int cost;
    JobTerms terms;
    async::Completion<JobResult> done;
    Clock::time_point queued;
  };

  void Submit(Job job);
  void Work();
  // Takes this thread's share of the waiting jobs of the first job's cost; jobs whose client has
  // gone or whose time has passed are moved to `ended` with how they end. Call with the lock held.
  std::vector<Job> TakeBatch(std::vector<std::pair<Job, JobEnd>>& ended);
  void RunBatch(std::vector<Job>& batch);
  // The work of one job of `cost` counted in cost-10 jobs: each step of cost doubles it.
  static double Cost10Jobs(int cost);
  // With the lock held: copies the work waiting and the oldest job's arrival to the figures that
  // Busy() reads without the lock.
  void PublishQueueFigures();

  const HashEngineOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  double waiting_cost10_jobs_ = 0;  // Σ Cost10Jobs(cost) over queue_
  std::size_t running_ = 0;         // jobs being hashed
  std::size_t busy_threads_ = 0;    // threads hashing a batch
  // Read by Busy() without the lock.
  std::atomic<double> published_cost10_jobs_{0};
  std::atomic<std::int64_t> reserved_{0};
  // A cost-10 job's share of a full batch's wall time.
  std::atomic<double> seconds_per_cost10_job_;
  std::atomic<Clock::rep> oldest_queued_{0};  // when the oldest waiting job came; 0: none waits
  std::atomic<bool> shutting_down_{false};
  bool ending_ = false;  // the destructor wants the threads to return
  std::vector<std::thread> threads_;
};

}  // namespace auth
