/*
 * Collects a reply in memory, where status 0 marks that the header is still open.
 */
#include "internals/http/response_writer.hpp"

namespace http {

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  body_.append(bytes);
}

}  // namespace http
