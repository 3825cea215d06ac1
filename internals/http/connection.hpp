#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internals/http/drain.hpp"
#include "internals/http/handler.hpp"
#include "internals/http/limits.hpp"
#include "internals/http/loop.hpp"
#include "internals/http/socket.hpp"

namespace http {

// What every connection of a server shares.
// Told of every reply as it is sent: the request's path (empty for the server's own replies to
// requests it does not serve), the status, and the time from the complete request head to the
// reply ready to go out.
using ReplyObserver =
    std::function<void(std::string_view path, int status, std::chrono::nanoseconds elapsed)>;

struct ServeContext {
  const Dispatcher& dispatcher;
  // When set, connections obey a shutdown and are counted: the listener counts each in as it
  // accepts it (Enter), and the connection counts itself out when it ends.
  Drain* drain = nullptr;
  ConnectionLimits limits = {};
  ReplyObserver on_reply = nullptr;
  // When set, counts the handlers that failed unexpectedly (threw).
  std::atomic<std::uint64_t>* handler_faults = nullptr;
};

// Serves one connection until the client closes it or a reply requires closing. Requests are
// handled one after another; pipelined requests get their replies in order. `loop` is the event
// loop the socket runs on; the connection is listed there while it is open.
boost::asio::awaitable<void> ServeConnection(Socket socket, std::string remote_address,
                                             const ServeContext& context, Loop& loop);

}  // namespace http
