#include "internals/http/server.hpp"

#include <sys/resource.h>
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

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include "internals/async/cores.hpp"
#include "internals/async/thread_name.hpp"
#include "internals/http/connection.hpp"
#include "internals/http/listener.hpp"
#include "internals/http/memory.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using detail::Accept;
using detail::AcceptQueued;
using detail::OpenListener;

// The longest a graceful shutdown waits for the requests being served.
constexpr auto kShutdownGrace = 10s;
// How late a request head or body deadline may be acted on.
constexpr auto kDeadlineSweep = 250ms;

// One event loop per I/O thread: a connection lives on one loop for its whole life, so its
// handlers never wait on a lock or wake another thread.
class Loops {
 public:
  Loops(unsigned count, std::size_t unfinished_heads_budget) {
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      // Connections are handed to the loops in turn, so each holds its share of the budget.
      loops_.back()->set_head_budget(unfinished_heads_budget / count);
      loops_.back()->SweepDeadlinesEvery(kDeadlineSweep);
    }
  }

  asio::io_context& first() { return loops_.front()->io; }
  asio::io_context& at(std::size_t index) { return loops_[index]->io; }
  std::size_t size() const { return loops_.size(); }
  // The loop for the next connection, in turn.
  Loop& next() { return *loops_[next_++ % loops_.size()]; }

  // Runs every loop, the first on the calling thread, until Stop(); the others' threads are named
  // `thread_name`-1, -2, ...
  void Run(const std::string& thread_name) {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([this, i, name = thread_name + "-" + std::to_string(i)] {
        async::NameThisThread(name);
        loops_[i]->io.run();
      });
    }
    loops_.front()->io.run();
    for (auto& thread : threads) thread.join();
  }

  void Stop() {
    for (auto& loop : loops_) loop->io.stop();
  }

  // The bytes the loops' connections freed since the last call.
  std::size_t TakeReleased() {
    std::size_t bytes = 0;
    for (auto& loop : loops_) bytes += loop->TakeReleased();
    return bytes;
  }

  // Asks every loop to close its idle connections, each on its own thread.
  void EvictIdle() {
    for (auto& loop : loops_) {
      asio::post(loop->io, [&loop = *loop] { loop.EvictIdle(kFirstRequestGrace); });
    }
  }

  // Asks the loops to close `count` connections that wait on their clients between them, the
  // longest waiting first.
  void EvictLongestWaiting(std::size_t count) {
    const std::size_t each = (count + loops_.size() - 1) / loops_.size();
    for (auto& loop : loops_) {
      asio::post(loop->io, [&loop = *loop, each] { loop.EvictLongestWaiting(each); });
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
        loops(this->options.io_threads != 0 ? this->options.io_threads : async::Cores(),
              this->options.limits.unfinished_heads_budget),
        acceptor(loops.first()),
        signals(loops.first()),
        hangups(loops.first()),
        context{dispatcher, &drain, this->options.limits, this->options.on_reply, &handler_faults},
        max_connections(ConnectionsWithinFileLimit()) {}

  // Connections that fit the open-file limit, less a reserve for the listener, the event loops,
  // database connections and the logs.
  static std::size_t ConnectionsWithinFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    const std::size_t files = limit.rlim_cur;
    const std::size_t reserve = std::clamp<std::size_t>(files / 16, 64, 1024);
    return files > 2 * reserve ? files - reserve : files / 2;
  }

  // After each accepted connection, and whenever descriptors ran out: at the limit, the
  // connections that have waited longest on their clients (idle keep-alive connections, and
  // those whose clients do not read their replies) make room, so that a new client is never
  // locked out by them. The connections close a little after they are asked to, so running out
  // of descriptors always makes room too. True when the server is at its limit.
  bool MakeRoom(bool short_of_descriptors) {
    const std::size_t open = drain.open_connections();
    if (short_of_descriptors) {
      loops.EvictLongestWaiting(kEvictionBatch);
      return true;
    }
    if (max_connections != 0 && open >= max_connections) {
      loops.EvictLongestWaiting(open - max_connections + kEvictionBatch);
      return true;
    }
    return false;
  }
  // Connections closed at a time when the limit is reached, so that not every accept asks.
  static constexpr std::size_t kEvictionBatch = 16;

  // Runs on the first loop: no new connections, idle ones closed, the rest given the grace period
  // to finish.
  void BeginShutdown() {
    if (shutting_down) return;
    shutting_down = true;
    boost::system::error_code ignored;
    // Clients whose connections the system queued already have sent their requests: they are
    // answered (a 503 that tells a load balancer to retry elsewhere, for account requests) rather
    // than reset when the listener closes.
    drain.Begin();
    acceptor.cancel(ignored);
    AcceptQueued(
        acceptor, [this]() -> Loop& { return loops.next(); }, context);
    acceptor.close(ignored);
    signals.cancel(ignored);
    signals.clear(ignored);  // a second signal takes its default action: no waiting a second time
    if (options.on_shutdown) options.on_shutdown();
    loops.EvictIdle();
    asio::co_spawn(loops.first(), WaitForConnections(), asio::detached);
  }

  void AwaitHangup() {
    hangups.async_wait([this](const boost::system::error_code& error, int) {
      if (error) return;
      options.on_hangup();
      AwaitHangup();
    });
  }

  // Hands memory that clients made the server take back to the system, now and then.
  asio::awaitable<void> TrimMemory() {
    asio::steady_timer tick(loops.first());
    while (!shutting_down) {
      tick.expires_after(1s);
      co_await tick.async_wait(asio::use_awaitable);
      released.Add(loops.TakeReleased());
    }
  }

  // Calls on_heartbeat on loop `index` for as long as the loop runs.
  asio::awaitable<void> Heartbeat(std::size_t index) {
    asio::steady_timer tick(loops.at(index));
    for (;;) {
      options.on_heartbeat(index);
      tick.expires_after(options.heartbeat_interval);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> WaitForConnections() {
    auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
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
  asio::signal_set hangups;
  Drain drain;
  std::atomic<std::uint64_t> handler_faults{0};
  ServeContext context;
  std::size_t max_connections;
  ReleasedMemory released;  // for TrimMemory alone
  bool shutting_down = false;
  int signal = 0;
};

Server::Server(const Dispatcher& dispatcher, ServerOptions options)
    : state_(std::make_unique<State>(dispatcher, std::move(options))) {}

Server::~Server() {
  state_->loops.Stop();
}

errors::Result<void> CheckListenAddress(std::string_view address) {
  auto resolved = detail::ListenEndpoint(address);
  if (!resolved) return std::unexpected(resolved.error());
  return {};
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

std::size_t Server::open_connections() const {
  return state_->drain.open_connections();
}

std::uint64_t Server::handler_faults() const {
  return state_->handler_faults.load(std::memory_order_relaxed);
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
  if (state.options.on_hangup) {
    state.hangups.add(SIGHUP);
    state.AwaitHangup();
  }
  asio::co_spawn(
      state.loops.first(),
      Accept(
          state.acceptor, [&state]() -> Loop& { return state.loops.next(); },
          [&state](bool short_of_descriptors) { return state.MakeRoom(short_of_descriptors); },
          state.context, stopped.failure),
      [&state, &stopped](std::exception_ptr) {
        if (stopped.failure) state.loops.Stop();  // the process is about to end
      });
  asio::co_spawn(state.loops.first(), state.TrimMemory(), asio::detached);
  if (state.options.on_heartbeat && state.options.heartbeat_interval.count() > 0) {
    for (std::size_t i = 0; i < state.loops.size(); ++i) {
      asio::co_spawn(state.loops.at(i), state.Heartbeat(i), asio::detached);
    }
  }
  state.loops.Run(state.options.thread_name);
  stopped.signal = state.signal;
  return stopped;
}

void Server::Shutdown() {
  asio::post(state_->loops.first(), [this] { state_->BeginShutdown(); });
}

}  // namespace http
