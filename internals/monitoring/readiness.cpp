#include "internals/monitoring/readiness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace readiness {

// One ping: under way until Finish(); the requests waiting for it are woken then.
class Probe::Attempt {
 public:
  void Finish(Pinged pinged) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mutex_);
      outcome_ = pinged;
      waiting.swap(waiting_);
    }
    for (auto& wake : waiting) wake();
  }

  // Calls `wake` once the ping has finished. False when it had already.
  bool OnFinish(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (outcome_) return false;
    waiting_.push_back(std::move(wake));
    return true;
  }

  std::optional<Pinged> Outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::optional<Pinged> outcome_;
  std::vector<std::function<void()>> waiting_;
};

std::shared_ptr<Probe::Attempt> Probe::Join() {
  std::lock_guard lock(mutex_);
  if (current_ && !current_->Outcome()) return current_;
  auto attempt = std::make_shared<Attempt>();
  current_ = attempt;
  try {
    // The probe lives as long as the process.
    std::thread([this, attempt] {
      const Pinged pinged = ping_();
      {
        std::lock_guard finished(mutex_);
        last_ = pinged;
        last_finished_ = Clock::now();
      }
      attempt->Finish(pinged);
    }).detach();
  } catch (const std::system_error&) {
    attempt->Finish(Pinged::kFailed);  // no thread to ping from; the next check tries again
  }
  return attempt;
}

Probe::Reading Probe::Last() {
  Join();
  std::lock_guard lock(mutex_);
  Reading reading;
  reading.ready = !stopping_.load() && last_ == Pinged::kAnswered;
  if (last_) reading.age = Clock::now() - last_finished_;
  return reading;
}

boost::asio::awaitable<Probe::Outcome> Probe::Run() {
  if (stopping_.load()) co_return Outcome::kStopping;
  auto attempt = Join();
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, patience_);
  // The wake-up is posted to this connection's own loop, so it cannot run before the wait below
  // has begun.
  const bool under_way = attempt->OnFinish(
      [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
  if (under_way) co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  const std::optional<Pinged> pinged = attempt->Outcome();
  if (!pinged || *pinged == Pinged::kNoAnswer) co_return Outcome::kNoAnswer;
  co_return *pinged == Pinged::kAnswered ? Outcome::kReady : Outcome::kUnreachable;
}

std::string_view Probe::Text(Outcome outcome) {
  switch (outcome) {
    case Outcome::kReady:
      return "ok";
    case Outcome::kStopping:
      return "stopping";
    case Outcome::kUnreachable:
      return "database not reachable";
    case Outcome::kNoAnswer:
      break;
  }
  return "database did not answer in time";
}

boost::asio::awaitable<void> Probe::Answer(http::Reply& w, const http::Request&) {
  // Awaited before use: g++ 12 compiled a co_await in a switch's condition into a trap.
  const Outcome outcome = co_await Run();
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  if (outcome != Outcome::kReady) w.SetStatus(503);
  w.AppendBody(Text(outcome));
}

}  // namespace readiness
