#pragma once

#include <functional>

#include "internals/http/request.hpp"
#include "internals/http/response_writer.hpp"

namespace http {

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// A handler and where it runs: quick handlers on the connection's I/O thread, blocking ones
// (password hashing, database calls) on the worker pool.
struct Handler {
  HandlerFunc serve;
  bool blocking = false;
};

inline Handler Blocking(HandlerFunc serve) {
  return {std::move(serve), true};
}

// Chooses the handler for a request; the server's only handler is a Mux (the router).
class Mux {
 public:
  virtual ~Mux() = default;
  virtual const Handler& Route(const Request& request) const = 0;
};

}  // namespace http
