#include "internals/http/request_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How much one read of a head asks for: little while the connection waits for a request (most
// requests fit, and thousands of idle connections each hold this much), more once a head is
// under way.
constexpr std::size_t kFirstReadSize = 1024;
constexpr std::size_t kHeadReadSize = 16 * 1024;
// A buffer grown past this for one large request is given back once that request is done.
constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

void RequestReader::Stop() {
  member_.DisarmDeadline();
  loop_.NoteReleased(buffer_.capacity());
  buffer_ = {};
}

void RequestReader::DropLeadingEmptyLines() {
  for (;;) {
    auto data = static_cast<const char*>(buffer_.data().data());
    const std::size_t size = buffer_.size();
    if (size >= 2 && data[0] == '\r' && data[1] == '\n') {
      buffer_.consume(2);
    } else if (size >= 1 && data[0] == '\n') {
      buffer_.consume(1);
    } else {
      return;
    }
  }
}

void RequestReader::SetIdle(bool idle) {
  if (idle && !member_.idle) member_.idle_since = std::chrono::steady_clock::now();
  member_.idle = idle;
}

asio::awaitable<RequestReader::Head> RequestReader::ReadHead(RequestParser& parser) {
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity) {
    loop_.NoteReleased(buffer_.capacity());
    buffer_.shrink_to_fit();
  }
  Head head;
  for (;;) {
    if (!head.started) DropLeadingEmptyLines();
    // A lone CR may still become an empty line.
    const bool waiting_for_lf = !head.started && buffer_.size() == 1 &&
                                *static_cast<const char*>(buffer_.data().data()) == '\r';
    if (buffer_.size() > 0 && !waiting_for_lf) {
      if (!head.started) {
        head.started = true;
        member_.awaiting_first_request = false;
        member_.ArmDeadline(limits_.head_timeout);
      }
      boost::system::error_code error;
      buffer_.consume(parser.put(buffer_.data(), error));
      if (parser.is_header_done()) break;
      if (error != beast_http::error::need_more) {
        head.error = error;
        break;
      }
    }
    loop_.SetHeadBytes(member_, head.started ? buffer_.capacity() : 0);
    if (member_.evicted) {
      head.error = asio::error::operation_aborted;
      break;
    }
    SetIdle(!head.started);
    const std::size_t room = buffer_.capacity() - buffer_.size();
    const std::size_t ask = head.started ? kHeadReadSize : std::max(room, kFirstReadSize);
    auto [error, bytes] = co_await socket_.async_read_some(buffer_.prepare(ask), kUseTuple);
    SetIdle(false);
    // Bytes that arrive once the deadline has passed do not save the head: the sweep's cancel
    // may simply have come after the read had completed.
    if (member_.deadline_passed) {
      head.timed_out = true;
      head.error = error ? error : asio::error::timed_out;
      break;
    }
    if (error) {
      head.error = error;
      if (error == asio::error::eof) {
        head.error = beast_http::error::end_of_stream;  // closed between requests
        if (head.started) parser.put_eof(head.error);   // a head cut short
      }
      break;
    }
    buffer_.commit(bytes);
  }
  member_.DisarmDeadline();
  loop_.SetHeadBytes(member_, 0);
  co_return head;
}

asio::awaitable<bool> RequestReader::ReadBody(RequestParser& parser, Request& request) {
  while (!parser.is_done() && !parser.body_overflowed()) {
    member_.ArmDeadline(limits_.body_pause);
    auto [error, bytes] = co_await beast_http::async_read_some(socket_, buffer_, parser, kUseTuple);
    // Stalled past the pause limit (also when bytes came in after it), evicted or reset: no one
    // to answer.
    const bool stalled = member_.deadline_passed;
    member_.DisarmDeadline();
    if (stalled || member_.evicted) co_return false;
    if (!error) continue;
    if (!IsMessageError(error)) co_return false;
    request.body_error = BodyErrorText(error);
    break;
  }
  if (parser.body_overflowed()) request.body_error = http::kBodyTooLarge;
  co_return true;
}

}  // namespace http::detail
