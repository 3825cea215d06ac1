#pragma once

#include <string>
#include <string_view>

#include "internals/http/reply.hpp"

namespace http {

// Handler bodies up to this size go out with a Content-Length; longer ones are chunked (HTTP/1.1)
// or delimited by closing the connection (HTTP/1.0).
inline constexpr size_t kMaxLengthDelimitedBody = 2048;

// What the serialiser needs to know about the request being answered.
struct ReplyFraming {
  bool head = false;              // HEAD: headers only
  int version = 11;               // 10 or 11
  bool wants_close = false;       // the connection ends after this reply whatever happens
  bool wants_keep_alive = false;  // HTTP/1.0 with "Connection: keep-alive"
};

// The standard reason phrase of a status code ("status code N" for unknown ones).
std::string ReasonPhrase(int status);

// Appends the bytes of the reply a handler wrote: status line, the handler's headers sorted by
// name, then Date, Content-Length, a sniffed Content-Type, Connection and Transfer-Encoding, then
// the body. Returns true when the connection must be closed after these bytes.
bool AppendReply(std::string& out, const Reply& reply, const ReplyFraming& framing,
                 std::string_view date);

// The server's own plain-text reply to a request it cannot serve ("400 Bad Request" and so on);
// the connection is closed after it.
std::string ErrorReply(int status, std::string_view detail = {});

}  // namespace http
