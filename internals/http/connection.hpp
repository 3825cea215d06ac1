#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <string>

#include "internals/http/drain.hpp"
#include "internals/http/handler.hpp"
#include "internals/http/loop.hpp"

namespace http {

// What every connection of a server shares.
struct ServeContext {
  const Dispatcher& dispatcher;
  Drain* drain = nullptr;  // when set, connections enlist and obey a shutdown
};

using Socket = boost::asio::generic::stream_protocol::socket;

// Serves one connection until the client closes it or a reply requires closing. Requests are
// handled one after another; pipelined requests get their replies in order. `loop`, when given,
// is the event loop the socket runs on; the connection is listed there while it is open.
boost::asio::awaitable<void> ServeConnection(Socket socket, std::string remote_address,
                                             const ServeContext& context, Loop* loop = nullptr);

}  // namespace http
