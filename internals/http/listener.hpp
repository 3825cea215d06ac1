#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"
#include "internals/http/connection.hpp"
#include "internals/http/loop.hpp"

namespace http::detail {

// "ip:port", IPv4-mapped addresses shown as IPv4 and IPv6 in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

struct ListenAt {
  boost::asio::ip::tcp::endpoint endpoint;
  bool every_address;  // no host was given: IPv6 and IPv4 alike where the system has IPv6
};
// Where "host:port" listens (the host an IP address; none: every local address), or what is wrong
// with it ("unknown port", "lookup: ...").
errors::Result<ListenAt> ListenEndpoint(std::string_view address);

// Opens a listening socket on `address` ("host:port"; no host: every local address, IPv4 and
// IPv6). Fails with the step that failed, e.g. "listen tcp :8080: bind: Address already in use".
errors::Result<boost::asio::ip::tcp::acceptor> OpenListener(
    const boost::asio::any_io_executor& executor, std::string_view address);

// Accepts connections until the acceptor is closed (returns) or accepting fails for good (sets
// `failure` and returns). Each connection goes to the event loop `next_loop` gives.
// `make_room(short_of_descriptors)` runs after each connection accepted (false) and each time
// descriptors ran out (true), and says whether the server is at its limit: below it, connections
// already queued are taken without waiting, a batch at a time. Failures from a momentary shortage
// (descriptors, memory) are logged and retried after a growing pause.
boost::asio::awaitable<void> Accept(boost::asio::ip::tcp::acceptor& acceptor,
                                    std::function<Loop&()> next_loop,
                                    std::function<bool(bool)> make_room,
                                    const ServeContext& context,
                                    std::optional<errors::Error>& failure);

// Accepts, without waiting, the connections the system has already queued for `acceptor`, so
// that none of them is reset when the listener closes; each is served like any other.
void AcceptQueued(boost::asio::ip::tcp::acceptor& acceptor, const std::function<Loop&()>& next_loop,
                  const ServeContext& context);

}  // namespace http::detail
