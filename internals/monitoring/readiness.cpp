#include "internals/monitoring/readiness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "internals/async/thread_name.hpp"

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

Probe::Probe(Ping ping, Obstacle obstacle, std::chrono::milliseconds patience)
    : ping_(std::move(ping)),
      obstacle_(std::move(obstacle)),
      patience_(patience),
      thread_([this] { Pinging(); }) {}

Probe::~Probe() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  asked_.notify_one();
  thread_.join();
}

void Probe::Pinging() {
  async::NameThisThread("ready");
  for (;;) {
    std::shared_ptr<Attempt> attempt;
    bool ending = false;
    {
      std::unique_lock lock(mutex_);
      asked_.wait(lock, [this] { return pending_ || ending_; });
      ending = ending_;
      if (pending_) attempt = current_;
      pending_ = false;
    }
    if (ending) {
      // Nobody waits any more once the probe ends; a ping asked for is not run.
      if (attempt) attempt->Finish(Pinged::kFailed);
      return;
    }
    const Pinged pinged = ping_();
    {
      std::lock_guard finished(mutex_);
      last_ = pinged;
      last_finished_ = Clock::now();
    }
    attempt->Finish(pinged);
  }
}

std::shared_ptr<Probe::Attempt> Probe::Join() {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    if (current_ && !current_->Outcome()) return current_;
    attempt = std::make_shared<Attempt>();
    current_ = attempt;
    pending_ = true;
  }
  asked_.notify_one();
  return attempt;
}

std::optional<std::string> Probe::Obstructed() const {
  return obstacle_ ? obstacle_() : std::nullopt;
}

Probe::Reading Probe::Last() {
  Join();
  const bool obstructed = Obstructed().has_value();
  std::lock_guard lock(mutex_);
  Reading reading;
  reading.ready = !stopping_.load() && !obstructed && last_ == Pinged::kAnswered;
  if (last_) reading.age = Clock::now() - last_finished_;
  return reading;
}

boost::asio::awaitable<Probe::Outcome> Probe::Run() {
  if (stopping_.load()) co_return Outcome::kStopping;
  if (Obstructed()) co_return Outcome::kObstacle;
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
    case Outcome::kObstacle:
      return "not ready";  // in place of the obstacle's own text, should it have gone meanwhile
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
  const std::optional<std::string> obstacle =
      outcome == Outcome::kObstacle ? Obstructed() : std::nullopt;
  w.AppendBody(obstacle ? std::string_view(*obstacle) : Text(outcome));
}

}  // namespace readiness
