#pragma once

// GET /ready on the operator's metrics listener: 200 "ok" when a ping of the database is answered
// within a second, 503 otherwise, and 503 from the moment the service begins to stop. The metrics
// show the last ping's outcome without waiting for one.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"

namespace readiness {

// How a ping ended. A ping bounds its own wait (a second for the service's), so every ping ends.
enum class Pinged { kAnswered, kFailed, kNoAnswer };

class Probe {
 public:
  using Ping = std::function<Pinged()>;
  using Clock = std::chrono::steady_clock;

  // `patience`: the longest GET /ready waits for a ping, a margin above the ping's own bound, in
  // case the ping is held up where its bound does not reach (a name lookup, say).
  explicit Probe(Ping ping, std::chrono::milliseconds patience = std::chrono::milliseconds(1500))
      : ping_(std::move(ping)), patience_(patience) {}

  // The handler of GET /ready: joins the ping under way, or starts one, and answers by it.
  boost::asio::awaitable<void> Answer(http::Reply& w, const http::Request& r);

  // The last finished ping, as the metrics show it, without waiting; starts a ping when none is
  // under way, so that the next reading is fresh.
  struct Reading {
    bool ready = false;  // answered, and the service is not stopping
    // Since the ping finished; nothing before the first one has.
    std::optional<Clock::duration> age;
  };
  Reading Last();

  // From now on not ready, whatever the database says.
  void Stopping() { stopping_.store(true); }

 private:
  class Attempt;
  // The ping under way, or a new one. One ping at a time runs, on a thread of its own: requests
  // that arrive meanwhile wait for that one.
  std::shared_ptr<Attempt> Join();

  enum class Outcome { kReady, kStopping, kUnreachable, kNoAnswer };
  boost::asio::awaitable<Outcome> Run();
  // The body of GET /ready's answer.
  static std::string_view Text(Outcome outcome);

  Ping ping_;
  std::chrono::milliseconds patience_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::shared_ptr<Attempt> current_;
  // The last finished ping, under mutex_.
  std::optional<Pinged> last_;
  Clock::time_point last_finished_;
};

}  // namespace readiness
