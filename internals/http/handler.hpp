#pragma once

#include <functional>

#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"

namespace http {

using Answer = std::function<void(Reply&, const Request&)>;

// A handler and where it runs: quick handlers on the connection's I/O thread, blocking ones
// (password hashing, database calls) on the worker pool.
struct Handler {
  Answer serve;
  bool blocking = false;
};

inline Handler Blocking(Answer serve) {
  return {std::move(serve), true};
}

// Chooses the handler for a request; the server's only one is the router.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual const Handler& Route(const Request& request) const = 0;
};

}  // namespace http
