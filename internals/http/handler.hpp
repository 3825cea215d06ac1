#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"

namespace http {

// Builds the reply to a request on the connection's own thread and returns at once.
using Answer = std::function<void(Reply&, const Request&)>;
// A coroutine on the connection's own thread that may wait for work done on other threads
// (password hashing, the database) before it completes the reply.
using AsyncAnswer = std::function<boost::asio::awaitable<void>(Reply&, const Request&)>;

// A route's handler: exactly one of the two is set.
struct Handler {
  Answer answer = nullptr;
  AsyncAnswer answer_async = nullptr;
};

inline Handler Async(AsyncAnswer answer) {
  return {nullptr, std::move(answer)};
}

// Chooses the handler for a request; the server's only one is the router.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual const Handler& Route(const Request& request) const = 0;
};

}  // namespace http
