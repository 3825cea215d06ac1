/*
 * Runs bcrypt jobs on a fixed set of threads that share one queue. Hash suspends its coroutine and
 * submits a job; a thread in Work has TakeBatch remove the jobs it can run together or must drop,
 * and RunBatch hashes the former and completes them. mutex_ guards the queue and its counts, while
 * Busy reads relaxed atomic copies and so takes no lock. Completions are called with the mutex
 * released.
 */
#include "internals/auth/hash_engine.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "internals/async/cores.hpp"
#include "internals/async/thread_name.hpp"

namespace auth {
namespace {

namespace asio = boost::asio;

// How much each full batch moves the estimate of the hashing pace.
constexpr double kEstimateWeight = 0.2;

}  // namespace

std::size_t detail::BatchLanes(std::size_t waiting, std::size_t idle_threads,
                               std::size_t max_lanes) {
  // Rounds up, so 10 jobs among 4 idle threads give (10 + 3) / 4 = 3 lanes.
  const std::size_t share = (waiting + idle_threads - 1) / std::max<std::size_t>(idle_threads, 1);
  return std::clamp<std::size_t>(share, 1, max_lanes);
}

HashEngine::Reservation::Reservation(HashEngine* engine) : engine_(engine) {
  engine_->reserved_.fetch_add(1, std::memory_order_relaxed);
}

HashEngine::Reservation& HashEngine::Reservation::operator=(Reservation&& other) noexcept {
  // Without this check a self-move would give up the count it should keep.
  if (this != &other) {
    Release();
    engine_ = std::exchange(other.engine_, nullptr);
  }
  return *this;
}

void HashEngine::Reservation::Release() {
  if (engine_ != nullptr) engine_->reserved_.fetch_sub(1, std::memory_order_relaxed);
  // Clearing the pointer makes a second call harmless, so the destructor may follow an explicit
  // Release.
  engine_ = nullptr;
}

HashEngine::HashEngine(HashEngineOptions options, double seconds_per_job)
    : options_(options), seconds_per_cost10_job_(seconds_per_job) {
  // No job can be submitted before the constructor returns, so threads_.size() is settled by the
  // time TakeBatch and Busy divide by it or subtract from it.
  const unsigned count = options_.threads != 0 ? options_.threads : async::Cores();
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this, i] {
      async::NameThisThread("bcrypt-" + std::to_string(i));
      // Per thread on Linux; failing to lower the priority is harmless.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), options_.nice);
      Work();
    });
  }
}

HashEngine::~HashEngine() {
  BeginShutdown();
  {
    // Setting the flag under the mutex keeps a thread from missing it between testing its wait
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

double HashEngine::Cost10Jobs(int cost) {
  // Cost 12 counts as 4 jobs and cost 9 as 0.5.
  return std::ldexp(1.0, cost - 10);
}

asio::awaitable<JobResult> HashEngine::Hash(std::string password, detail::Salt salt, int cost,
                                            JobTerms terms) {
  // Read before the lambda moves terms into the job.
  async::Departure* departure = terms.departure.get();
  co_return co_await async::Await<JobResult>(
      departure, JobResult{JobEnd::kClientGone, {}}, [&](async::Completion<JobResult> done) {
        Submit({std::move(password), salt, cost, std::move(terms), std::move(done), Clock::now()});
      });
}

void HashEngine::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    waiting_cost10_jobs_ += Cost10Jobs(job.cost);
    queue_.push_back(std::move(job));
    PublishQueueFigures();
  }
  wake_.notify_one();
}

bool HashEngine::Busy(Clock::time_point arrived) const {
  // Time already spent since arrival shortens the limit; once it exceeds queue_limit the limit is
  // negative and even an empty queue counts as busy.
  const double limit =
      std::chrono::duration<double>(options_.queue_limit - (Clock::now() - arrived)).count();
  const double jobs = published_cost10_jobs_.load(std::memory_order_relaxed) +
                      static_cast<double>(reserved_.load(std::memory_order_relaxed));
  // With 60 jobs at 0.05 s each on 4 threads, the drain time is 0.75 s.
  const double drain = jobs * seconds_per_cost10_job_.load(std::memory_order_relaxed) /
                       static_cast<double>(threads_.size());
  if (drain > limit) return true;
  const Clock::rep oldest = oldest_queued_.load(std::memory_order_relaxed);
  return oldest != 0 &&
         std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(oldest)))
                 .count() > limit;
}

void HashEngine::BeginShutdown() {
  std::deque<Job> refused;
  {
    std::lock_guard lock(mutex_);
    shutting_down_.store(true, std::memory_order_relaxed);
    // Swapping the queue out lets the completions run after the lock is released. ending_ stays
    // unset, so the threads go on serving jobs submitted later, and a second call refuses only
    // what has queued since.
    refused.swap(queue_);
    waiting_cost10_jobs_ = 0;
    PublishQueueFigures();
  }
  for (Job& job : refused) job.done(nullptr, {JobEnd::kShuttingDown, {}});
}

HashEngineStats HashEngine::Stats() const {
  std::lock_guard lock(mutex_);
  return {queue_.size(), running_};
}

void HashEngine::PublishQueueFigures() {
  if (queue_.empty()) waiting_cost10_jobs_ = 0;  // no rounding left over
  published_cost10_jobs_.store(waiting_cost10_jobs_, std::memory_order_relaxed);
  oldest_queued_.store(queue_.empty() ? 0 : queue_.front().queued.time_since_epoch().count(),
                       std::memory_order_relaxed);
}

// The queue must not be empty, since its first job sets the batch's cost. Dropped jobs take no
// lane: with two lanes and a queue of a departed client's job, then costs 10, 12 and 10, the first
// goes to `ended`, both cost-10 jobs form the batch and the cost-12 job stays at the front. The
// batch may come back empty.
std::vector<HashEngine::Job> HashEngine::TakeBatch(std::vector<std::pair<Job, JobEnd>>& ended) {
  const std::size_t lanes =
      detail::BatchLanes(queue_.size(), threads_.size() - busy_threads_, options_.max_lanes);
  std::vector<Job> batch;
  const int cost = queue_.front().cost;
  const Clock::time_point now = Clock::now();
  for (auto it = queue_.begin(); it != queue_.end() && batch.size() < lanes;) {
    std::optional<JobEnd> end;
    if (it->done.ended() || async::Gone(it->terms.departure)) {
      end = JobEnd::kClientGone;
    } else if (now > it->terms.start_by) {
      end = JobEnd::kNotInTime;
    } else if (it->cost != cost) {
      ++it;
      continue;
    }
    waiting_cost10_jobs_ -= Cost10Jobs(it->cost);
    if (end) {
      ended.emplace_back(std::move(*it), *end);
    } else {
      batch.push_back(std::move(*it));
    }
    it = queue_.erase(it);
  }
  running_ += batch.size();
  // RunBatch undoes this, and Work calls it only for a batch that is not empty.
  if (!batch.empty()) ++busy_threads_;
  PublishQueueFigures();
  return batch;
}

void HashEngine::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    // Jobs still queued when ending_ is set are taken first; a thread leaves only once the queue
    // is empty.
    if (queue_.empty()) return;  // ending
    std::vector<std::pair<Job, JobEnd>> ended;
    std::vector<Job> batch = TakeBatch(ended);
    lock.unlock();
    for (auto& [job, end] : ended) job.done(nullptr, {end, {}});
    if (!batch.empty()) RunBatch(batch);
    lock.lock();
  }
}

void HashEngine::RunBatch(std::vector<Job>& batch) {
  std::vector<detail::LaneInput> inputs;
  // Each input points at a salt inside `batch`, so the vector must not change until BcryptLanes
  // returns.
  for (const Job& job : batch) inputs.push_back({job.password, &job.salt});
  std::vector<detail::HashBytes> outputs(batch.size());
  // The wall clock: a batch that had to wait for a core (behind the I/O threads, say) drains the
  // queue that much slower, and the estimate must say so.
  const auto start = Clock::now();
  detail::BcryptLanes(batch.front().cost, inputs, outputs);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  {
    std::lock_guard lock(mutex_);
    // The counts drop before any completion is called, so a resumed caller no longer finds its own
    // job in Stats.
    running_ -= batch.size();
    --busy_threads_;
    // Only full batches tell how fast a long queue drains.
    if (batch.size() == options_.max_lanes) {
      const double per_job = seconds / (Cost10Jobs(batch.front().cost) * batch.size());
      const double before = seconds_per_cost10_job_.load(std::memory_order_relaxed);
      // Moves a fifth of the way to the new measurement: 0.050 s before and 0.060 s measured give
      // 0.052 s. The separate load and store lose no update because the mutex is held.
      seconds_per_cost10_job_.store(before + kEstimateWeight * (per_job - before),
                                    std::memory_order_relaxed);
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(nullptr, {JobEnd::kHashed, outputs[i]});
  }
}

}  // namespace auth
