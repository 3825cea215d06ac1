#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internals/async/departure.hpp"
#include "internals/http/header.hpp"

namespace http {

// One request as the server read it, body included.
struct Request {
  std::string method;                    // as received, case kept
  std::string target;                    // the request target as received
  std::string path;                      // the percent-decoded path of the target
  std::optional<std::string> raw_query;  // the query as received; absent when the target has no "?"
  std::string scheme_host;  // "http://host" for an absolute-form target, otherwise empty
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;
  std::string body;  // the bytes of the body that arrived (at most the body cap)
  // Set when reading the body failed after `body`: "unexpected EOF" for a body cut short,
  // "http: request body too large" past the cap. Readers report it once `body` is used up.
  std::optional<std::string> body_error;
  std::string remote_address;                      // "ip:port" of the client
  std::chrono::steady_clock::time_point received;  // when its head was complete
  // For a handler that waits for work done elsewhere: told when the client is seen to close or
  // reset the connection meanwhile. Null for handlers that answer at once.
  std::shared_ptr<async::Departure> departure;
};

}  // namespace http
