/*
 * Fills a Request from the parser's callbacks and turns read errors into what the client or the
 * handler is told. Body bytes, plain or chunked, meet in Append, which stores them up to the cap
 * and remembers any excess. The Request is held by reference and must outlive the parser.
 */
#include "internals/http/request_parser.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "internals/http/limits.hpp"

namespace http::detail {

namespace beast_http = boost::beast::http;

RequestParser::RequestParser(Request& request) : request_(request) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // the cap is applied while reading
}

void RequestParser::on_request_impl(beast_http::verb, string_view method, string_view target,
                                    int version, error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  // Versions are folded to two, so 20 becomes 11 and 9 becomes 10; version_ keeps the number as
  // read.
  request_.version = version >= 11 ? 11 : 10;
  version_ = version;
}

void RequestParser::on_field_impl(beast_http::field, string_view name, string_view value,
                                  error_code&) {
  request_.header.Add(std::string_view(name), std::string_view(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The length is only the client's claim, so the memory reserved for it is capped; a chunked body
  // has none.
  if (length)
    request_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyLimit)));
}

size_t RequestParser::on_body_impl(string_view piece, error_code&) {
  Append(piece);
  // Reports the whole piece as consumed even when part was dropped, so parsing moves on.
  return piece.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) {
  Append(piece);
  return piece.size();
}

void RequestParser::Append(std::string_view piece) {
  // Cannot wrap while the body is within the cap, which the append below preserves. With a cap of
  // 100 and 90 held, a piece of 20 adds 10 and sets the flag.
  size_t room = kBodyLimit - request_.body.size();
  if (piece.size() > room) overflowed_ = true;
  request_.body.append(piece.substr(0, std::min(room, piece.size())));
}

int StatusForReadError(const boost::system::error_code& error) {
  if (error == beast_http::error::end_of_stream) return 0;  // closed between requests
  if (error == beast_http::error::header_limit) return 431;
  if (error == beast_http::error::bad_transfer_encoding) return 501;
  // Catches the parser's remaining errors, so the specific codes must be tested first.
  if (error.category() == beast_http::make_error_code(beast_http::error::bad_target).category()) {
    return 400;
  }
  return 0;
}

std::string BodyErrorText(const boost::system::error_code& error) {
  if (error == beast_http::error::partial_message || error == beast_http::error::end_of_stream) {
    return "unexpected EOF";
  }
  if (error == beast_http::error::bad_chunk || error == beast_http::error::bad_chunk_extension) {
    return "the chunked framing of the body is broken";
  }
  return error.message();
}

bool IsMessageError(const boost::system::error_code& error) {
  return error.category() ==
             beast_http::make_error_code(beast_http::error::partial_message).category() ||
         error == boost::asio::error::eof;
}

}  // namespace http::detail
