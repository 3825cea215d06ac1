#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "internals/http/request.hpp"

namespace http::detail {

// Beast's request parser storing straight into a Request, the body only up to the body cap.
// (Beast's own field container refuses values over 64 KiB; the header limit allows far more.)
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request);

  int version() const { return version_; }  // as read, e.g. 11 or 20
  bool body_overflowed() const { return overflowed_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  size_t on_body_impl(string_view piece, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) override;
  void on_finish_impl(error_code&) override {}

  void Append(std::string_view piece);

  Request& request_;
  int version_ = 11;
  bool overflowed_ = false;
};

// The status of the server's own reply to a request head it could not read; 0 when the
// connection just ended and nobody is left to answer.
int StatusForReadError(const boost::system::error_code& error);

// The body reader's error text, as the handler sees it.
std::string BodyErrorText(const boost::system::error_code& error);

// Whether a read error is the client's doing (a message cut short or malformed) rather than the
// connection failing; only then is there someone left to answer.
bool IsMessageError(const boost::system::error_code& error);

}  // namespace http::detail
