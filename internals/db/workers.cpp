/*
 * Runs queued jobs on a fixed set of threads and estimates how long the queue will take. Submit
 * queues a job and wakes one thread; RunJobs takes it and calls either its run or its skip. The
 * mutex guards the queue, the counts and the pace, while Busy reads only the atomic estimate.
 */
#include "internals/db/workers.hpp"

#include <optional>
#include <string>

#include "internals/async/thread_name.hpp"

namespace db {
namespace {

// How much each piece of work that ran moves the estimate of the pace.
constexpr double kPaceWeight = 0.2;

}  // namespace

Workers::Workers(unsigned threads, std::chrono::milliseconds timeout) : timeout_(timeout) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      async::NameThisThread("db-" + std::to_string(i));
      RunJobs();
    });
  }
}

Workers::~Workers() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    // Emptied under the lock, so the threads find nothing more to start; the skips then run
    // without it. Jobs already running are waited for by the joins.
    left.swap(queue_);
  }
  wake_.notify_all();
  for (Job& job : left) job.skip(Skipped::kNotInTime);
  for (auto& thread : threads_) thread.join();
}

bool Workers::Busy() const {
  return queued_seconds_.load(std::memory_order_relaxed) >
         std::chrono::duration<double>(timeout_).count();
}

Workers::Stats Workers::ReadStats() const {
  std::lock_guard lock(mutex_);
  return {queue_.size(), running_};
}

void Workers::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    UpdateEstimate();
  }
  wake_.notify_one();
}

void Workers::UpdateEstimate() {
  // With 8 jobs queued, 0.5 seconds a job and 4 threads, the estimate is 1 second.
  queued_seconds_.store(
      static_cast<double>(queue_.size()) * seconds_per_job_ / static_cast<double>(threads_.size()),
      std::memory_order_relaxed);
}

void Workers::RunJobs() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    UpdateEstimate();
    lock.unlock();

    // Stays empty for a skipped job, whose near-zero time would make the pace look faster than it
    // is.
    std::optional<double> took;
    if (job.budget.ClientGone()) {
      job.skip(Skipped::kClientGone);
    } else if (job.budget.Expired()) {
      job.skip(Skipped::kNotInTime);
    } else {
      const auto start = Clock::now();
      job.run(job.budget);
      took = std::chrono::duration<double>(Clock::now() - start).count();
    }
    job = {};  // the work's captures go before the lock is taken again

    lock.lock();
    --running_;
    if (took) seconds_per_job_ += kPaceWeight * (*took - seconds_per_job_);
    UpdateEstimate();
  }
}

}  // namespace db
