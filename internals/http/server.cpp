#include "internals/http/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "internals/http/connection.hpp"
#include "internals/http/listener.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using detail::Accept;
using detail::OpenListener;

// One event loop per I/O thread: a connection lives on one loop for its whole life, so its
// handlers never wait on a lock or wake another thread.
class Loops {
 public:
  explicit Loops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  }

  asio::io_context& first() { return loops_.front()->io; }
  // The loop for the next connection, in turn.
  Loop& next() { return *loops_[next_++ % loops_.size()]; }

  // Runs every loop, the first on the calling thread, until Stop().
  void Run() {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i)
      threads.emplace_back([this, i] { loops_[i]->io.run(); });
    loops_.front()->io.run();
    for (auto& thread : threads) thread.join();
  }

  void Stop() {
    for (auto& loop : loops_) loop->io.stop();
  }

  // Asks every loop's idle connections to close, each on its own thread.
  void StopIdleConnections() {
    for (auto& loop : loops_) {
      asio::post(loop->io, [&connections = loop->connections] {
        for (LoopMember& connection : connections) connection.StopIfIdle();
      });
    }
  }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t next_ = 0;  // used by the accept loop only
};

}  // namespace

struct Server::State {
  State(const Dispatcher& dispatcher, ServerOptions options)
      : options(std::move(options)),
        loops(this->options.io_threads != 0 ? this->options.io_threads : Cores()),
        acceptor(loops.first()),
        signals(loops.first()),
        context{dispatcher, &drain} {}

  static unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

  // Runs on the first loop: no new connections, idle ones closed, the rest given the grace period
  // to finish.
  void BeginShutdown() {
    if (shutting_down) return;
    shutting_down = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    signals.clear(ignored);  // a second signal takes its default action: no waiting a second time
    drain.Begin();
    if (options.on_shutdown) options.on_shutdown();
    loops.StopIdleConnections();
    asio::co_spawn(loops.first(), WaitForConnections(), asio::detached);
  }

  asio::awaitable<void> WaitForConnections() {
    auto deadline = std::chrono::steady_clock::now() + options.shutdown_grace;
    asio::steady_timer tick(loops.first());
    while (drain.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    loops.Stop();
  }

  ServerOptions options;
  Loops loops;
  tcp::acceptor acceptor;  // on the first loop, like everything below that is not a connection
  asio::signal_set signals;
  Drain drain;
  ServeContext context;
  bool shutting_down = false;
  int signal = 0;
};

Server::Server(const Dispatcher& dispatcher, ServerOptions options)
    : state_(std::make_unique<State>(dispatcher, std::move(options))) {}

Server::~Server() {
  state_->loops.Stop();
}

errors::Result<void> Server::Listen(std::string_view address) {
  auto acceptor = OpenListener(state_->loops.first().get_executor(), address);
  if (!acceptor) return std::unexpected(acceptor.error());
  state_->acceptor = std::move(*acceptor);
  return {};
}

std::uint16_t Server::port() const {
  boost::system::error_code error;
  auto endpoint = state_->acceptor.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

Stopped Server::Serve() {
  State& state = *state_;
  Stopped stopped;
  for (int signal : state.options.stop_signals) state.signals.add(signal);
  if (!state.options.stop_signals.empty()) {
    state.signals.async_wait([&state](const boost::system::error_code& error, int signal) {
      if (error) return;
      state.signal = signal;
      state.BeginShutdown();
    });
  }
  asio::co_spawn(state.loops.first(),
                 Accept(
                     state.acceptor, [&state]() -> Loop& { return state.loops.next(); },
                     state.context, stopped.failure),
                 [&state, &stopped](std::exception_ptr) {
                   if (stopped.failure) state.loops.Stop();  // the process is about to end
                 });
  state.loops.Run();
  stopped.signal = state.signal;
  return stopped;
}

void Server::Shutdown() {
  asio::post(state_->loops.first(), [this] { state_->BeginShutdown(); });
}

}  // namespace http
