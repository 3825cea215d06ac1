#include "internals/http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "internals/http/connection.hpp"
#include "internals/http/worker_pool.hpp"
#include "internals/log/logger.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string EndpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

template <class Executor>
errors::Result<tcp::acceptor> OpenListener(const Executor& executor, std::string_view address) {
  auto fail = [&](std::string_view step, const boost::system::error_code& error) {
    return errors::Fail("listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                        error.message());
  };
  size_t colon = address.rfind(':');
  std::string_view host =
      colon == std::string_view::npos ? std::string_view() : address.substr(0, colon);
  std::string_view port_text =
      colon == std::string_view::npos ? address : address.substr(colon + 1);
  unsigned short port = 0;
  auto [end, parse_error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parse_error != std::errc() || end != port_text.data() + port_text.size()) {
    return errors::Fail("listen tcp " + std::string(address) + ": unknown port");
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

  boost::system::error_code error;
  tcp::endpoint endpoint(tcp::v6(), port);
  if (!host.empty()) {
    auto ip = asio::ip::make_address(host, error);
    if (error) return fail("lookup", error);
    endpoint = tcp::endpoint(ip, port);
  }
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), error); error && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), port);  // no IPv6 on this host
    acceptor.open(endpoint.protocol(), error);
  }
  if (error) return fail("socket", error);
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), error);  // one socket for IPv4 and IPv6
  }
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) return fail("setsockopt", error);
  if (acceptor.bind(endpoint, error); error) return fail("bind", error);
  if (acceptor.listen(tcp::socket::max_listen_connections, error); error)
    return fail("listen", error);
  return acceptor;
}

// Failures that come from a momentary shortage; accepting is retried after a pause.
bool IsTemporary(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string DurationText(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay % 1s == 0ms) return std::to_string(delay / 1s) + "s";
  return std::to_string(delay.count()) + "ms";
}

template <class TcpSocket>
void ConfigureSocket(TcpSocket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

// One event loop per I/O thread: a connection lives on one loop for its whole life, so its
// handlers never wait on a lock or wake another thread.
class Loops {
 public:
  explicit Loops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
  }

  asio::io_context& first() { return *loops_.front(); }
  // The loop for the next connection, in turn.
  asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }

  // Runs every loop, the first on the calling thread, until Stop().
  void Run() {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i)
      threads.emplace_back([this, i] { loops_[i]->run(); });
    loops_.front()->run();
    for (auto& thread : threads) thread.join();
  }

  void Stop() {
    for (auto& loop : loops_) loop->stop();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  size_t next_ = 0;  // used by the accept loop only
};

asio::awaitable<void> Accept(tcp::acceptor& acceptor, Loops& loops, const ServeContext& context,
                             std::optional<errors::Error>& failure) {
  const std::string local = EndpointText(acceptor.local_endpoint());
  asio::steady_timer pause(
      acceptor.get_executor());  // made now: when retrying, descriptors may be short
  std::chrono::milliseconds delay = 0ms;
  for (;;) {
    auto [error, socket] =
        co_await acceptor.async_accept(loops.next(), asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) co_return;  // shut down
    if (error) {
      std::string text = "accept tcp " + local + ": accept4: " + error.message();
      if (!IsTemporary(error)) {
        failure = errors::Error{text};
        co_return;
      }
      delay = std::min(delay == 0ms ? 5ms : delay * 2, std::chrono::milliseconds(1s));
      logger::Print("http: Accept error: " + text + "; retrying in " + DurationText(delay));
      pause.expires_after(delay);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    delay = 0ms;
    ConfigureSocket(socket);
    boost::system::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    std::string remote = peer_error ? std::string() : EndpointText(peer);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, ServeConnection(Socket(std::move(socket)), std::move(remote), context),
                   asio::detached);
  }
}

}  // namespace

struct Server::State {
  State(const Mux& mux, ServerOptions options)
      : options(std::move(options)),
        loops(this->options.io_threads != 0 ? this->options.io_threads : Cores()),
        acceptor(loops.first()),
        signals(loops.first()),
        workers(this->options.worker_threads != 0 ? this->options.worker_threads : Cores(),
                this->options.worker_nice),
        context{mux, workers.pool(), &drain} {}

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
  WorkerPool workers;
  Drain drain;
  ServeContext context;
  bool shutting_down = false;
  int signal = 0;
};

Server::Server(const Mux& mux, ServerOptions options)
    : state_(std::make_unique<State>(mux, std::move(options))) {}

Server::~Server() {
  state_->loops.Stop();
  state_->workers.Stop();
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
                 Accept(state.acceptor, state.loops, state.context, stopped.failure),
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

errors::Error ListenAndServe(std::string_view address, const Mux& mux, ServerOptions options) {
  Server server(mux, std::move(options));
  if (auto listening = server.Listen(address); !listening) return listening.error();
  auto stopped = server.Serve();
  return stopped.failure.value_or(errors::Error{"http: Server closed"});
}

}  // namespace http
