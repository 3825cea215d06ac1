#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "internals/http/limits.hpp"
#include "internals/http/loop.hpp"
#include "internals/http/request.hpp"
#include "internals/http/request_parser.hpp"
#include "internals/http/socket.hpp"

namespace http::detail {

// Reads the requests of one connection: each head within its time limit and the loop's budget
// for unfinished heads, each body without pausing too long. Bytes received beyond a request stay
// buffered for the next one. The time limits are kept by the loop, which sweeps its connections'
// deadlines.
class RequestReader {
 public:
  RequestReader(Socket& socket, LoopMember& member, Loop& loop, const ConnectionLimits& limits)
      : socket_(socket), member_(member), loop_(loop), limits_(limits) {}

  struct Head {
    boost::system::error_code error;  // none: the head is complete
    bool started = false;             // a byte of it had arrived
    bool timed_out = false;           // it did not complete in time
  };
  // Reads until the parser has a complete head. Empty lines before the request line are skipped.
  // While no byte of the request has arrived, the connection counts as idle.
  boost::asio::awaitable<Head> ReadHead(RequestParser& parser);

  // Reads the body into `request`, up to the body cap. A body cut short or too large is noted in
  // request.body_error; false when the connection failed, stalled or was evicted.
  boost::asio::awaitable<bool> ReadBody(RequestParser& parser, Request& request);

  // Ends the reader's timers and gives back its buffer; it must not be used afterwards.
  void Stop();

 private:
  void DropLeadingEmptyLines();
  void SetIdle(bool idle);

  Socket& socket_;
  LoopMember& member_;
  Loop& loop_;
  const ConnectionLimits& limits_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace http::detail
