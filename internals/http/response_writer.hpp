#pragma once

#include <string>
#include <string_view>

#include "internals/http/header.hpp"

namespace http {

// What a handler writes: header fields, a status and body bytes. The server sends it after the
// handler returns. Headers changed after the status was written are not sent.
class ResponseWriter {
 public:
  Header& header() { return header_; }

  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; writes status 200 first if no status was written yet.
  void Write(std::string_view bytes);

  // Read by the server once the handler has returned.
  bool wrote_header() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Header& sent_header() const { return wrote_header() ? sent_header_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  Header sent_header_;  // snapshot of header_ when the status was written
  int status_ = 0;
  std::string body_;
};

}  // namespace http
