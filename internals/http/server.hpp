#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internals/errors/error.hpp"
#include "internals/http/connection.hpp"
#include "internals/http/handler.hpp"
#include "internals/http/limits.hpp"

namespace http {

struct ServerOptions {
  unsigned io_threads = 0;  // threads running the connections; 0: one per core
  // The name of each of those threads but the first (the caller of Serve), with its number.
  std::string thread_name = "http";
  std::vector<int> stop_signals;  // signals that shut the server down gracefully
  // When set, SIGHUP no longer ends the process: each one calls this, on the first event loop.
  std::function<void()> on_hangup;
  // Called once when a graceful shutdown begins, on the server's first event loop.
  std::function<void()> on_shutdown;
  ConnectionLimits limits;
  ReplyObserver on_reply;  // told of every reply sent, when set
  // When set, called every `heartbeat_interval` on each event loop's own thread with the loop's
  // number (0 is the first): a loop that stops calling it is stuck.
  std::function<void(std::size_t loop)> on_heartbeat;
  std::chrono::milliseconds heartbeat_interval{0};
};

// What ended Serve(): accepting failed for good, or a stop signal came (the process is then to end
// by that signal, once the requests being served are answered).
struct Stopped {
  std::optional<errors::Error> failure;  // accepting failed
  int signal = 0;                        // one of the stop signals arrived
};

// Whether Server::Listen can take `address` ("host:port", the host an IP address or nothing): a
// text such as "unknown port" when it cannot. Binding may still fail.
errors::Result<void> CheckListenAddress(std::string_view address);

// An HTTP/1.x server: one coroutine per connection on the I/O threads, every request routed by
// the Dispatcher.
class Server {
 public:
  explicit Server(const Dispatcher& dispatcher, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on `address` ("host:port"; an empty host means every local address).
  // Fails with e.g. "listen tcp :8080: bind: Address already in use".
  errors::Result<void> Listen(std::string_view address);
  // The port the listener is bound to (useful after listening on port 0).
  std::uint16_t port() const;
  // Client connections open now.
  std::size_t open_connections() const;
  // Handlers that failed unexpectedly (threw) since the server was made; each client got a 500.
  std::uint64_t handler_faults() const;
  // Serves until accepting fails, a stop signal arrives or Shutdown() is called.
  Stopped Serve();
  // Stops accepting, closes idle connections, lets requests being served finish (up to the
  // grace period) and then makes Serve() return. Callable from any thread.
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http
