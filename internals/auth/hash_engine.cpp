#include "internals/auth/hash_engine.hpp"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

namespace auth {
namespace {

namespace asio = boost::asio;

// How much each full batch moves the estimate of the hashing rate.
constexpr double kEstimateWeight = 0.2;
constexpr int kUnitCost = 10;

}  // namespace

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

unsigned ThreadCount(unsigned wanted) {
  return wanted != 0 ? wanted : std::max(1u, std::thread::hardware_concurrency());
}

bool Gone(const ClientGone& gone) {
  return gone != nullptr && gone->load(std::memory_order_relaxed);
}

}  // namespace

HashEngine::HashEngine(HashEngineOptions options, double seconds_per_job)
    : options_(options), seconds_per_unit_(seconds_per_job) {
  const unsigned count = ThreadCount(options_.threads);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      // Per thread on Linux; failing to lower the priority is harmless.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), options_.nice);
      Work();
    });
  }
}

HashEngine::~HashEngine() {
  BeginShutdown();
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

double HashEngine::Units(int cost) {
  return std::ldexp(1.0, cost - kUnitCost);
}

asio::awaitable<JobResult> HashEngine::Hash(std::string password, detail::Salt salt, int cost,
                                            ClientGone gone) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, JobResult)>(
      [this, &password, &salt, cost, &gone](auto handler) {
        Submit({std::move(password), salt, cost, std::move(gone),
                async::PostBack<JobResult>(std::move(handler))});
      },
      asio::use_awaitable);
}

void HashEngine::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    waiting_units_ += Units(job.cost);
    queue_.push_back(std::move(job));
    UpdateEstimate();
  }
  wake_.notify_one();
}

bool HashEngine::Busy() const {
  return waiting_seconds_.load(std::memory_order_relaxed) >
         std::chrono::duration<double>(options_.queue_limit).count();
}

void HashEngine::BeginShutdown() {
  std::deque<Job> refused;
  {
    std::lock_guard lock(mutex_);
    shutting_down_.store(true, std::memory_order_relaxed);
    refused.swap(queue_);
    waiting_units_ = 0;
    UpdateEstimate();
  }
  for (Job& job : refused) job.done(nullptr, {JobEnd::kShuttingDown, {}});
}

HashEngineStats HashEngine::Stats() const {
  std::lock_guard lock(mutex_);
  return {queue_.size(), running_, waiting_seconds_.load(std::memory_order_relaxed)};
}

void HashEngine::UpdateEstimate() {
  waiting_seconds_.store(waiting_units_ * seconds_per_unit_ / static_cast<double>(threads_.size()),
                         std::memory_order_relaxed);
}

std::vector<HashEngine::Job> HashEngine::TakeBatch(std::vector<Job>& gone) {
  std::vector<Job> batch;
  const int cost = queue_.front().cost;
  for (auto it = queue_.begin(); it != queue_.end() && batch.size() < options_.lanes;) {
    if (it->cost != cost && !Gone(it->gone)) {
      ++it;
      continue;
    }
    waiting_units_ -= Units(it->cost);
    (Gone(it->gone) ? gone : batch).push_back(std::move(*it));
    it = queue_.erase(it);
  }
  if (queue_.empty()) waiting_units_ = 0;  // no rounding left over
  running_ += batch.size();
  UpdateEstimate();
  return batch;
}

void HashEngine::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending
    std::vector<Job> gone;
    std::vector<Job> batch = TakeBatch(gone);
    lock.unlock();
    for (Job& job : gone) job.done(nullptr, {JobEnd::kClientGone, {}});
    if (!batch.empty()) RunBatch(batch);
    lock.lock();
  }
}

void HashEngine::RunBatch(std::vector<Job>& batch) {
  std::vector<detail::LaneInput> inputs;
  for (const Job& job : batch) inputs.push_back({job.password, &job.salt});
  std::vector<detail::HashBytes> outputs(batch.size());
  // CPU time, not the wall clock: a batch that waited for a core (behind the I/O threads, say)
  // must not make the queue look slower and so keep the engine busy for longer.
  const double start = ThreadCpuSeconds();
  detail::BcryptLanes(batch.front().cost, inputs, outputs);
  const double seconds = ThreadCpuSeconds() - start;

  {
    std::lock_guard lock(mutex_);
    running_ -= batch.size();
    // Only full batches tell how fast a long queue drains.
    if (batch.size() == options_.lanes) {
      const double per_unit = seconds / (Units(batch.front().cost) * batch.size());
      seconds_per_unit_ += kEstimateWeight * (per_unit - seconds_per_unit_);
      UpdateEstimate();
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(nullptr, {JobEnd::kHashed, outputs[i]});
  }
}

}  // namespace auth
