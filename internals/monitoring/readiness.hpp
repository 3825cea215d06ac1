#pragma once

// GET /ready on the operator's metrics listener: 200 "ok" when a ping of the database is answered
// within a second, 503 otherwise: also when the replica could not serve a login whatever the
// database says (no signing key), and from the moment the service begins to stop. The metrics
// show the last ping's outcome without waiting for one.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"

namespace readiness {

// How a ping ended. A ping bounds its own wait (a second for the service's), so every ping ends.
enum class Pinged { kAnswered, kFailed, kNoAnswer };

class Probe {
 public:
  using Ping = std::function<Pinged()>;
  // Why this replica cannot serve a login, whatever the database says; nothing when it can.
  using Obstacle = std::function<std::optional<std::string>()>;
  using Clock = std::chrono::steady_clock;

  // `patience`: the longest GET /ready waits for a ping, a margin above the ping's own bound, in
  // case the ping is held up where its bound does not reach (a name lookup, say).
  explicit Probe(Ping ping, Obstacle obstacle = {},
                 std::chrono::milliseconds patience = std::chrono::milliseconds(1500));
  // Waits for the ping under way, if any: its thread is the probe's own.
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The handler of GET /ready: joins the ping under way, or starts one, and answers by it.
  boost::asio::awaitable<void> Answer(http::Reply& w, const http::Request& r);

  // The last finished ping, as the metrics show it, without waiting; starts a ping when none is
  // under way, so that the next reading is fresh.
  struct Reading {
    bool ready = false;  // answered, nothing in the way, and the service is not stopping
    // Since the ping finished; nothing before the first one has.
    std::optional<Clock::duration> age;
  };
  Reading Last();

  // From now on not ready, whatever the database says.
  void Stopping() { stopping_.store(true); }

 private:
  class Attempt;
  // The ping under way, or a new one. One ping at a time runs, on the probe's thread: requests
  // that arrive meanwhile wait for that one.
  std::shared_ptr<Attempt> Join();
  // The probe's thread: runs each ping asked for, until the probe ends.
  void Pinging();

  enum class Outcome { kReady, kStopping, kObstacle, kUnreachable, kNoAnswer };
  boost::asio::awaitable<Outcome> Run();
  std::optional<std::string> Obstructed() const;
  // The body of GET /ready's answer, but for an obstacle, which names itself.
  static std::string_view Text(Outcome outcome);

  Ping ping_;
  Obstacle obstacle_;
  std::chrono::milliseconds patience_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable asked_;
  // Under mutex_: the last ping asked for (finished or not), whether the thread has yet to start
  // it, and whether the probe is ending.
  std::shared_ptr<Attempt> current_;
  bool pending_ = false;
  bool ending_ = false;
  // The last finished ping, under mutex_.
  std::optional<Pinged> last_;
  Clock::time_point last_finished_;
  // Last, so that it starts once the rest is ready and is joined before the rest goes.
  std::thread thread_;
};

}  // namespace readiness
