#pragma once

// GET /ready on the operator's metrics listener: 200 "ok" when a ping of the database succeeds
// within a second, 503 otherwise, and 503 from the moment the service begins to stop.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internals/errors/error.hpp"
#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"

namespace readiness {

class Probe {
 public:
  using Ping = std::function<errors::Result<void>()>;

  explicit Probe(Ping ping, std::chrono::milliseconds wait = std::chrono::seconds(1))
      : ping_(std::move(ping)), wait_(wait) {}

  // The handler of GET /ready.
  boost::asio::awaitable<void> Answer(http::Reply& w, const http::Request& r);
  // Ready now: not stopping, and a ping succeeded within the wait.
  boost::asio::awaitable<bool> Check();
  // From now on not ready, whatever the database says.
  void Stopping() { stopping_.store(true); }

 private:
  class Attempt;
  // The ping under way, or a new one. One ping at a time runs, on a thread of its own: requests
  // that arrive meanwhile wait for that one, so a database that never answers holds one thread,
  // not one per request.
  std::shared_ptr<Attempt> Join();

  enum class Outcome { kReady, kStopping, kUnreachable, kNoAnswer };
  boost::asio::awaitable<Outcome> Run();
  // The body of GET /ready's answer.
  static std::string_view Text(Outcome outcome);

  Ping ping_;
  std::chrono::milliseconds wait_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::shared_ptr<Attempt> current_;
};

}  // namespace readiness
