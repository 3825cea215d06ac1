/*
 * Copies the header fields when the status is set, so later edits miss the reply.
 */
#include "internals/http/reply.hpp"

namespace http {

void Reply::SetStatus(int status) {
  if (status_ != 0) return;
  status_ = status;
  fixed_header_ = header_;
}

void Reply::AppendBody(std::string_view bytes) {
  if (status_ == 0) SetStatus(200);
  body_.append(bytes);
}

}  // namespace http
