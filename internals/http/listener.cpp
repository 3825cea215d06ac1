#include "internals/http/listener.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "internals/log/logger.hpp"
#include "internals/text/text.hpp"

namespace http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each connection's send buffer (the system doubles it for its own bookkeeping). Replies are a
// few hundred bytes, so this holds many of them; left to the system, a buffer grows to megabytes
// while a client sends requests and reads none of the replies, and a few hundred such clients
// pin gigabytes of kernel memory.
constexpr int kSendBuffer = 64 * 1024;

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

template <class TcpSocket>
void ConfigureSocket(TcpSocket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

// Connections taken from the system's queue at once, after the one an accept waited for. A busy
// loop comes back to its listener only once a turn, so taking one per turn would leave a new
// client waiting behind every connection queued before it; the bound keeps the loop's other
// connections from waiting behind a flood of new ones.
constexpr std::size_t kAcceptBatch = 64;

// Serves a connection just accepted on its event loop.
void Spawn(tcp::socket socket, Loop& loop, const ServeContext& context) {
  if (context.drain != nullptr) context.drain->Enter();
  ConfigureSocket(socket);
  boost::system::error_code peer_error;
  auto peer = socket.remote_endpoint(peer_error);
  std::string remote = peer_error ? std::string() : EndpointText(peer);
  asio::co_spawn(loop.io,
                 ServeConnection(Socket(std::move(socket)), std::move(remote), context, loop),
                 asio::detached);
}

// Accepts connections the system has already queued, without waiting: at most `limit`, and
// only while `more()` says so (asked after each). Returns the error that stopped it:
// would_block once the queue is empty, none when `limit` or `more()` stopped it.
boost::system::error_code AcceptWithoutWaiting(tcp::acceptor& acceptor,
                                               const std::function<Loop&()>& next_loop,
                                               const ServeContext& context, std::size_t limit,
                                               const std::function<bool()>& more) {
  boost::system::error_code error;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, error);
  for (std::size_t taken = 0; !error && taken < limit; ++taken) {
    Loop& loop = next_loop();
    tcp::socket socket(loop.io);
    acceptor.accept(socket, error);
    if (error) break;
    Spawn(std::move(socket), loop, context);
    if (!more()) break;
  }
  return error;
}

}  // namespace

std::string EndpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

errors::Result<ListenAt> ListenEndpoint(std::string_view address) {
  size_t colon = address.rfind(':');
  std::string_view host =
      colon == std::string_view::npos ? std::string_view() : address.substr(0, colon);
  std::string_view port_text =
      colon == std::string_view::npos ? address : address.substr(colon + 1);
  unsigned short port = 0;
  auto [end, parse_error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parse_error != std::errc() || end != port_text.data() + port_text.size()) {
    return errors::Fail("unknown port");
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return ListenAt{tcp::endpoint(tcp::v6(), port), true};
  boost::system::error_code error;
  auto ip = asio::ip::make_address(host, error);
  if (error) return errors::Fail("lookup: " + error.message());
  return ListenAt{tcp::endpoint(ip, port), false};
}

errors::Result<tcp::acceptor> OpenListener(const asio::any_io_executor& executor,
                                           std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto fail = [&](std::string_view step, const boost::system::error_code& error) {
    return errors::Fail(prefix + std::string(step) + ": " + error.message());
  };
  auto resolved = ListenEndpoint(address);
  if (!resolved) return errors::Fail(prefix + resolved.error().text);
  tcp::endpoint endpoint = resolved->endpoint;
  const bool any_host = resolved->every_address;

  boost::system::error_code error;
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), error); error && any_host) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());  // no IPv6 on this host
    acceptor.open(endpoint.protocol(), error);
  }
  if (error) return fail("socket", error);
  if (endpoint.protocol() == tcp::v6() && any_host) {
    acceptor.set_option(asio::ip::v6_only(false), error);  // one socket for IPv4 and IPv6
  }
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  // Accepted sockets inherit it, at no cost per connection.
  if (!error) acceptor.set_option(asio::socket_base::send_buffer_size(kSendBuffer), error);
  if (error) return fail("setsockopt", error);
  if (acceptor.bind(endpoint, error); error) return fail("bind", error);
  if (acceptor.listen(tcp::socket::max_listen_connections, error); error)
    return fail("listen", error);
  return acceptor;
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::function<Loop&()> next_loop,
                             std::function<bool(bool)> make_room, const ServeContext& context,
                             std::optional<errors::Error>& failure) {
  const std::string local = EndpointText(acceptor.local_endpoint());
  asio::steady_timer pause(
      acceptor.get_executor());  // made now: when retrying, descriptors may be short
  std::chrono::milliseconds delay = 0ms;
  for (;;) {
    Loop& loop = next_loop();
    auto [error, socket] =
        co_await acceptor.async_accept(loop.io, asio::as_tuple(asio::use_awaitable));
    if (!error) {
      // Served even when the listener closed meanwhile: the client may have sent its request.
      delay = 0ms;
      Spawn(std::move(socket), loop, context);
      // At the limit, the room asked for must be made before more are taken.
      if (!make_room(false) && acceptor.is_open()) {
        error = AcceptWithoutWaiting(acceptor, next_loop, context, kAcceptBatch,
                                     [&make_room] { return !make_room(false); });
        if (error == asio::error::would_block) error = {};
      }
    }
    if (!acceptor.is_open()) co_return;  // shut down
    if (error) {
      std::string text = "accept tcp " + local + ": accept4: " + error.message();
      if (!IsTemporary(error)) {
        failure = errors::Error{text};
        co_return;
      }
      if (error.value() == EMFILE || error.value() == ENFILE) make_room(true);
      delay = std::min(delay == 0ms ? 5ms : delay * 2, std::chrono::milliseconds(1s));
      logger::Print("http: Accept error: " + text + "; retrying in " + text::DurationText(delay));
      pause.expires_after(delay);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

void AcceptQueued(tcp::acceptor& acceptor, const std::function<Loop&()>& next_loop,
                  const ServeContext& context) {
  AcceptWithoutWaiting(acceptor, next_loop, context, SIZE_MAX, [] { return true; });
}

}  // namespace http::detail
