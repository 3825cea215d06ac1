#pragma once

#include <string>
#include <string_view>

#include "internals/http/header.hpp"

namespace http {

// The reply a handler builds: header fields, a status and body bytes. The server serialises and
// sends it once the handler has finished; header fields changed after the status was set are not
// sent.
class Reply {
 public:
  Header& header() { return header_; }

  // The first call fixes the status and the header fields; later calls change nothing.
  void SetStatus(int status);
  // Appends to the body; fixes status 200 first if no status was set yet.
  void AppendBody(std::string_view bytes);

  // Nobody is left to read the reply: the connection closes without sending anything.
  void Abandon() { abandoned_ = true; }

  // Read by the server once the handler has finished.
  bool abandoned() const { return abandoned_; }
  bool status_set() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Header& final_header() const { return status_set() ? fixed_header_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  Header fixed_header_;  // header_ as it was when the status was set
  int status_ = 0;
  std::string body_;
  bool abandoned_ = false;
};

}  // namespace http
