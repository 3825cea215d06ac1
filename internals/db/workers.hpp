#pragma once

// The threads that run the request handlers' database work. There is a fixed number of them, so
// however many requests wait, a burst never holds more database connections than there are
// threads. Each piece of work is bounded by the database timeout from the moment it joins the
// queue: work still queued at its deadline is not started, and work whose client has gone is
// dropped. While the queue holds more work than the threads can finish within the timeout at the
// recent pace, Busy() says so, so that new requests are refused at once instead of queued to fail.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internals/async/offload.hpp"
#include "internals/db/budget.hpp"

namespace db {

// Why work for a request was not done.
enum class Skipped : std::uint8_t {
  kClientGone,  // the client left first
  kNotInTime,   // no statement of it could be sent before its deadline
};
template <class T>
using Ran = std::expected<T, Skipped>;

class Workers {
 public:
  Workers(unsigned threads, std::chrono::milliseconds timeout);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // True while the queued work would take longer than the timeout at the recent pace.
  bool Busy() const;

  // Runs `work(budget)` (calls on the database that return a std::expected) on a worker thread,
  // from a coroutine that resumes with the result on its own executor. When the client leaves,
  // the coroutine resumes at once with kClientGone; when the work failed without having sent a
  // statement because its deadline passed, with kNotInTime.
  template <class Work>
  boost::asio::awaitable<Ran<std::invoke_result_t<Work&, Budget&>>> Run(
      std::shared_ptr<async::Departure> departure, Work work);

  struct Stats {
    std::size_t waiting = 0;  // pieces of work queued
    std::size_t running = 0;
  };
  Stats ReadStats() const;

 private:
  struct Job {
    Budget budget;
    std::move_only_function<void(Budget&)> run;
    std::move_only_function<void(Skipped)> skip;
  };

  void Submit(Job job);
  void RunJobs();
  void UpdateEstimate();  // with the lock held

  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
  double seconds_per_job_ = 0;  // recent wall time of a piece of work that ran
  std::atomic<double> queued_seconds_{0};
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

template <class Work>
boost::asio::awaitable<Ran<std::invoke_result_t<Work&, Budget&>>> Workers::Run(
    std::shared_ptr<async::Departure> departure, Work work) {
  using Outcome = Ran<std::invoke_result_t<Work&, Budget&>>;
  Budget budget{.deadline = Clock::now() + timeout_, .timeout = timeout_, .departure = departure};
  co_return co_await async::Await<Outcome>(
      departure.get(), std::unexpected(Skipped::kClientGone),
      [this, &budget, &work](async::Completion<Outcome> done) {
        Submit({std::move(budget),
                [work = std::move(work), done](Budget& held) mutable {
                  try {
                    auto result = work(held);
                    if (!result && !held.sent && held.Over()) {
                      done(nullptr, std::unexpected(held.ClientGone() ? Skipped::kClientGone
                                                                      : Skipped::kNotInTime));
                    } else {
                      done(nullptr, Outcome(std::move(result)));
                    }
                  } catch (...) {
                    done(std::current_exception(), std::unexpected(Skipped::kNotInTime));
                  }
                },
                [done](Skipped why) { done(nullptr, std::unexpected(why)); }});
      });
}

}  // namespace db
