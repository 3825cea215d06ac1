#include "internals/http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>

#include "internals/http/date.hpp"
#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"
#include "internals/http/server.hpp"
#include "internals/http/target.hpp"
#include "internals/log/logger.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A closing connection waits this long for the client to take the reply before the socket is
// closed, so that unread request bytes do not reset the connection under the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// The Date header value, made once per second per thread.
std::string_view CurrentDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    cached = FormatDate(now);
  }
  return cached;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Whether a comma-separated header value lists `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    size_t begin = item.find_first_not_of(" \t");
    size_t end = item.find_last_not_of(" \t");
    if (begin != std::string_view::npos &&
        EqualsIgnoreCase(item.substr(begin, end - begin + 1), token)) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool AnyValueHasToken(const Header& header, std::string_view name, std::string_view token) {
  const auto* values = header.Values(name);
  if (values == nullptr) return false;
  for (const auto& value : *values) {
    if (HasToken(value, token)) return true;
  }
  return false;
}

bool IsHostByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The status of the server's own reply to a request head it could not read; 0 when the
// connection just ended and nobody is left to answer.
int StatusForReadError(const boost::system::error_code& error) {
  if (error == beast_http::error::end_of_stream) return 0;  // closed between requests
  if (error == beast_http::error::header_limit) return 431;
  if (error == beast_http::error::bad_transfer_encoding) return 501;
  if (error.category() == beast_http::make_error_code(beast_http::error::bad_target).category()) {
    return 400;
  }
  return 0;
}

// The body reader's error text, as the handler sees it.
std::string BodyErrorText(const boost::system::error_code& error) {
  if (error == beast_http::error::partial_message || error == beast_http::error::end_of_stream) {
    return "unexpected EOF";
  }
  if (error == beast_http::error::bad_chunk || error == beast_http::error::bad_chunk_extension) {
    return "malformed chunked encoding";
  }
  return error.message();
}

// Everything the server decides about a request before its handler runs.
struct Admission {
  int status = 0;      // non-zero: the server answers itself with this status and closes
  std::string detail;  // appended to the server's own reply text
};

Admission Admit(const Request& request, int version_major) {
  if (version_major != 1) return {505, "unsupported protocol version"};
  const auto* hosts = request.header.Values("Host");
  if (request.version >= 11 && hosts == nullptr && request.method != "CONNECT") {
    return {400, "missing required Host header"};
  }
  if (hosts != nullptr && hosts->size() > 1) return {400, "too many Host headers"};
  if (hosts != nullptr) {
    for (unsigned char c : hosts->front()) {
      if (!IsHostByte(c)) return {400, "malformed Host header"};
    }
  }
  if (request.version >= 11) {
    const auto* codings = request.header.Values("Transfer-Encoding");
    if (codings != nullptr &&
        (codings->size() != 1 || !EqualsIgnoreCase(codings->front(), "chunked"))) {
      return {501, "unsupported transfer encoding"};
    }
  }
  return {};
}

// Beast's request parser storing straight into a Request, the body only up to the cap.
class RequestParser final : public beast_http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the cap is applied while reading
  }

  int version() const { return version_; }
  bool body_overflowed() const { return overflowed_; }

 private:
  using error_code = boost::system::error_code;

  void on_request_impl(beast_http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version >= 11 ? 11 : 10;
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(beast_http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    request_.header.Add(std::string_view(name), std::string_view(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length)
      request_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyLimit)));
  }
  size_t on_body_impl(beast::string_view piece, error_code&) override {
    Append(piece);
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code&) override {
    Append(piece);
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  void Append(std::string_view piece) {
    size_t room = kBodyLimit - request_.body.size();
    if (piece.size() > room) overflowed_ = true;
    request_.body.append(piece.substr(0, std::min(room, piece.size())));
  }

  Request& request_;
  int version_ = 11;
  bool overflowed_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::string remote_address, const ServeContext& context)
      : socket_(std::move(socket)), remote_address_(std::move(remote_address)), context_(context) {}

  asio::awaitable<void> Run() {
    if (context_.drain != nullptr) {
      drain_id_ = context_.drain->Enter([weak = weak_from_this()] {
        if (auto self = weak.lock())
          asio::post(self->socket_.get_executor(), [self] { self->StopIfIdle(); });
      });
    }
    try {
      while (!Draining() && co_await ServeOne()) {
      }
    } catch (const std::exception& e) {
      // Nothing the client sends may end the process; this connection ends instead.
      logger::Print("http: serving " + remote_address_ + ": " + e.what());
    }
    co_await Close();
    if (context_.drain != nullptr) context_.drain->Leave(drain_id_);
  }

 private:
  bool Draining() const { return context_.drain != nullptr && context_.drain->draining(); }

  // A connection waiting for its next request is closed when the server shuts down.
  void StopIfIdle() {
    boost::system::error_code ignored;
    if (idle_) socket_.cancel(ignored);
  }

  // Reads, answers and writes one request; false when the connection is to be closed.
  asio::awaitable<bool> ServeOne() {
    Request request;
    request.remote_address = remote_address_;
    RequestParser parser(request);
    idle_ = buffer_.size() == 0;
    auto [read_error, header_bytes] =
        co_await beast_http::async_read_header(socket_, buffer_, parser, kUseTuple);
    idle_ = false;
    if (read_error) {
      if (int status = StatusForReadError(read_error); status != 0)
        co_await WriteAll(ErrorReply(status));
      co_return false;
    }

    if (Admission admission = Admit(request, parser.version() / 10); admission.status != 0) {
      co_await WriteAll(ErrorReply(admission.status, admission.detail));
      co_return false;
    }
    auto target = ParseTarget(request.target);
    if (!target) {
      co_await WriteAll(ErrorReply(400, target.error().text));
      co_return false;
    }
    request.path = std::move(target->path);
    request.raw_query = std::move(target->raw_query);
    request.scheme_host = std::move(target->scheme_host);

    ReplyContext reply{
        .head = request.method == "HEAD",
        .version = request.version,
        .wants_close =
            AnyValueHasToken(request.header, "Connection", "close") ||
            (request.version < 11 && !AnyValueHasToken(request.header, "Connection", "keep-alive")),
        .wants_keep_alive =
            request.version < 11 && HasToken(request.header.Get("Connection"), "keep-alive")};

    std::string_view expect = request.header.Get("Expect");
    bool expects_continue = HasToken(expect, "100-continue");
    if (!expect.empty() && !expects_continue) {
      ResponseWriter refusal;
      refusal.header().Set("Connection", "close");
      refusal.WriteHeader(417);
      reply.wants_close = true;
      co_await Reply(refusal, reply);
      co_return false;
    }
    if (expects_continue && request.version >= 11 && !parser.is_done()) {
      if (!co_await WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
    }

    if (!co_await ReadBody(parser, request)) co_return false;
    if (request.body_error) reply.wants_close = true;  // the rest of the body is not read

    ResponseWriter writer;
    if (request.method == "OPTIONS" && request.target == "*") {
      writer.header().Set("Content-Length", "0");  // answered by the server itself
    } else if (!co_await RunHandler(request, writer)) {
      co_return false;
    }
    reply.wants_close = reply.wants_close || Draining();  // shutdown began while the handler ran
    co_return co_await Reply(writer, reply);
  }

  // Reads the body into the request, up to the cap. False when the connection is gone.
  asio::awaitable<bool> ReadBody(RequestParser& parser, Request& request) {
    while (!parser.is_done() && !parser.body_overflowed()) {
      auto [error, bytes] =
          co_await beast_http::async_read_some(socket_, buffer_, parser, kUseTuple);
      if (error) {
        if (error.category() !=
                beast_http::make_error_code(beast_http::error::partial_message).category() &&
            error != boost::asio::error::eof) {
          co_return false;  // reset or similar: no one to answer
        }
        request.body_error = BodyErrorText(error);
        break;
      }
    }
    if (parser.body_overflowed()) request.body_error = "http: request body too large";
    co_return true;
  }

  // Runs the handler where it belongs. A handler that throws ends this connection only.
  asio::awaitable<bool> RunHandler(const Request& request, ResponseWriter& writer) {
    std::exception_ptr fault;
    try {
      const Handler& handler = context_.mux.Route(request);
      if (handler.blocking) {
        co_await asio::co_spawn(
            context_.workers,
            [&]() -> asio::awaitable<void> {
              handler.serve(writer, request);
              co_return;
            },
            asio::use_awaitable);
      } else {
        handler.serve(writer, request);
      }
    } catch (...) {
      fault = std::current_exception();
    }
    if (!fault) co_return true;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger::Print("http: panic serving " + remote_address_ + ": " + what);
    co_return false;
  }

  // Writes the reply; true when the connection stays open for another request.
  asio::awaitable<bool> Reply(const ResponseWriter& writer, const ReplyContext& context) {
    out_.clear();
    bool close = AppendReply(out_, writer, context, CurrentDate());
    bool written = co_await WriteAll(out_);
    co_return written && !close;
  }

  asio::awaitable<bool> WriteAll(std::string_view bytes) {
    auto [error, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kUseTuple);
    co_return !error;
  }

  // Ends the sending side, then drains what the client still sends for a moment before closing.
  asio::awaitable<void> Close() {
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    asio::steady_timer linger(socket_.get_executor(), kLingerTime);
    linger.async_wait([this](const boost::system::error_code& error) {
      if (!error) {
        boost::system::error_code ignored_cancel;
        socket_.cancel(ignored_cancel);
      }
    });
    char scratch[4096];
    for (;;) {
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(scratch), kUseTuple);
      if (error) break;
    }
    linger.cancel();
    socket_.close(ignored);
  }

  Socket socket_;
  std::string remote_address_;
  const ServeContext& context_;
  std::uint64_t drain_id_ = 0;
  bool idle_ = false;  // waiting for the first byte of a request
  beast::flat_buffer buffer_;
  std::string out_;
};

}  // namespace

asio::awaitable<void> ServeConnection(Socket socket, std::string remote_address,
                                      const ServeContext& context) {
  auto connection =
      std::make_shared<Connection>(std::move(socket), std::move(remote_address), context);
  co_await connection->Run();
}

}  // namespace http
