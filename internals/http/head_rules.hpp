#pragma once

#include <string>
#include <string_view>

#include "internals/http/header.hpp"
#include "internals/http/reply_wire.hpp"
#include "internals/http/request.hpp"

namespace http::detail {

// Whether a comma-separated header value lists `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token);

// What the server decides from a request head before its handler runs.
struct Admission {
  int status = 0;      // non-zero: the server answers itself with this status and closes
  std::string reason;  // why, appended to the server's own reply text
};
Admission Admit(const Request& request, int version_major);

// How the reply to this request is framed: HEAD, version, and whether the connection is to close
// afterwards (asked by the client, or HTTP/1.0 without keep-alive).
ReplyFraming FramingFor(const Request& request);

}  // namespace http::detail
