#include "internals/http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>

#include "internals/http/date.hpp"
#include "internals/http/deadline.hpp"
#include "internals/http/head_rules.hpp"
#include "internals/http/reply_wire.hpp"
#include "internals/http/request.hpp"
#include "internals/http/request_parser.hpp"
#include "internals/http/request_reader.hpp"
#include "internals/http/server.hpp"
#include "internals/http/target.hpp"
#include "internals/log/logger.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using detail::RequestParser;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A closing connection waits this long for the client to take the reply before the socket is
// closed, so that unread request bytes do not reset the connection under the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kHandlerFaultText =
    "500 Internal Server Error: the request failed inside the server; whether it took effect is "
    "not known\n";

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

class Connection final : public LoopMember {
 public:
  Connection(Socket socket, std::string remote_address, const ServeContext& context, Loop& loop)
      : socket_(std::move(socket)),
        remote_address_(std::move(remote_address)),
        context_(context),
        loop_(loop),
        reader_(socket_, *this, loop, context.limits),
        linger_(socket_) {}

  void Cancel() override {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  bool HasUnreadBytes() override {
    boost::system::error_code error;
    return socket_.available(error) > 0 && !error;
  }

  asio::awaitable<void> Run() {
    // Reads and writes are tried at once and waited for only when the socket is not ready, so
    // the socket must never block the loop.
    // The listener counted the connection in when it accepted it, so that the count never lags
    // behind the descriptors in use; it is counted out however it ends.
    struct CountedOut {
      Drain* drain;
      ~CountedOut() {
        if (drain != nullptr) drain->Leave();
      }
    } counted_out{context_.drain};
    boost::system::error_code error;
    socket_.non_blocking(true, error);
    if (error) {
      logger::Print("http: serving " + remote_address_ + ": " + error.message());
      co_return;
    }
    loop_.Add(*this);  // unlisted when the connection is destroyed
    // Accepted once the drain had begun: the loop's call for idle connections may have come first.
    if (Draining()) deadline = std::chrono::steady_clock::now() + kFirstRequestGrace;
    try {
      // Once the server is draining, a request that has already arrived is still answered, and so
      // is the first request of a connection made before, which may still be on its way.
      while ((!Draining() || HasUnreadBytes() || awaiting_first_request) && co_await ServeOne()) {
      }
    } catch (const std::exception& e) {
      // Nothing the client sends may end the process; this connection ends instead.
      logger::Print("http: serving " + remote_address_ + ": " + e.what());
    }
    reader_.Stop();
    co_await Close();
  }

 private:
  bool Draining() const { return context_.drain != nullptr && context_.drain->draining(); }

  // Reads, answers and writes one request; false when the connection is to be closed.
  asio::awaitable<bool> ServeOne() {
    Request request;
    request.remote_address = remote_address_;
    RequestParser parser(request);
    auto head = co_await reader_.ReadHead(parser);
    head_done_ = std::chrono::steady_clock::now();
    request.received = head_done_;
    if (head.error) {
      if (evicted) co_return false;
      int status =
          head.timed_out ? (head.started ? 408 : 0) : detail::StatusForReadError(head.error);
      if (status != 0) co_await Refuse(status);
      co_return false;
    }

    if (detail::Admission admission = detail::Admit(request, parser.version() / 10);
        admission.status != 0) {
      co_await Refuse(admission.status, admission.reason);
      co_return false;
    }
    auto target = ParseTarget(request.target);
    if (!target) {
      co_await Refuse(400, target.error().text);
      co_return false;
    }
    request.path = std::move(target->path);
    request.raw_query = std::move(target->raw_query);
    request.scheme_host = std::move(target->scheme_host);

    ReplyFraming framing = detail::FramingFor(request);
    // Most requests have neither a body nor an Expect header: nothing to wait for then.
    if (!parser.is_done() || request.header.Has("Expect")) {
      if (!co_await ReadBodyAsExpected(parser, request, framing)) co_return false;
    }

    Reply reply;
    if (request.method == "OPTIONS" && request.target == "*") {
      reply.header().Set("Content-Length", "0");  // answered by the server itself
    } else {
      const Handler& handler = context_.dispatcher.Route(request);
      bool answered = false;
      if (handler.answer) {
        answered = AnswerAtOnce(handler, request, reply);
      } else {
        answered = co_await AnswerLater(handler, request, reply);
      }
      if (!answered) {
        co_await AnswerFault(request, framing);
        co_return false;
      }
      if (reply.abandoned()) co_return false;
    }
    framing.wants_close = framing.wants_close || Draining() ||  // shutdown began meanwhile
                          detail::HasToken(reply.final_header().Get("Connection"), "close");
    Record(request.path, reply.status());
    NoteRetryAfter(reply);
    co_return co_await Send(reply, framing);
  }

  // The server's own reply to a request it does not serve; the connection closes after it.
  asio::awaitable<void> Refuse(int status, std::string_view reason = {}) {
    Record({}, status);
    co_await WriteAll(ErrorReply(status, reason));
  }

  void Record(std::string_view path, int status) {
    if (context_.on_reply)
      context_.on_reply(path, status, std::chrono::steady_clock::now() - head_done_);
  }

  // Reads the body as the Expect header allows: a 100 Continue first when the client waits for
  // one, and no body at all when it announces more than the cap (the server will not take it,
  // so it does not invite it). False when the connection is to be closed without a reply.
  asio::awaitable<bool> ReadBodyAsExpected(RequestParser& parser, Request& request,
                                           ReplyFraming& framing) {
    std::string_view expect = request.header.Get("Expect");
    const bool expects_continue = detail::HasToken(expect, "100-continue");
    if (!expect.empty() && !expects_continue) {
      Reply refusal;
      refusal.header().Set("Connection", "close");
      refusal.SetStatus(417);
      framing.wants_close = true;
      co_await Send(refusal, framing);
      co_return false;
    }
    if (expects_continue && request.version >= 11 && !parser.is_done()) {
      if (auto length = parser.content_length(); length && *length > kBodyLimit) {
        request.body_error = http::kBodyTooLarge;
        framing.wants_close = true;  // the body is not read
        co_return true;
      }
      if (!co_await WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
    }
    if (!co_await reader_.ReadBody(parser, request)) co_return false;
    if (request.body_error) framing.wants_close = true;  // the rest of the body is not read
    co_return true;
  }

  // Runs a handler that answers at once, without a coroutine of its own. False when it threw.
  bool AnswerAtOnce(const Handler& handler, Request& request, Reply& reply) {
    try {
      handler.answer(reply, request);
      return true;
    } catch (...) {
      LogFault(std::current_exception());
      return false;
    }
  }

  // Runs a handler that waits for work done elsewhere, watching for the client's departure
  // meanwhile. False when it threw.
  asio::awaitable<bool> AnswerLater(const Handler& handler, Request& request, Reply& reply) {
    std::exception_ptr fault;
    try {
      // The pause is the server's doing, not the client's waiting: limits that count from the
      // request's arrival count from the moment it is let through.
      if (co_await HonourRetryAfter()) request.received = std::chrono::steady_clock::now();
      WatchForDeparture(request);
      co_await handler.answer_async(reply, request);
      boost::system::error_code ignored;
      socket_.cancel(ignored);  // ends the watch
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) LogFault(fault);
    co_return !fault;
  }

  // A handler that failed unexpectedly has sent nothing final yet (at most a 100 Continue): its
  // client gets a 500 rather than a connection closed without a word, and the connection ends,
  // since the handler's state is unknown.
  asio::awaitable<void> AnswerFault(const Request& request, ReplyFraming framing) {
    Reply reply;
    reply.header().Set("Connection", "close");
    reply.header().Set("Content-Type", "text/plain; charset=utf-8");
    reply.SetStatus(500);
    reply.AppendBody(kHandlerFaultText);
    framing.wants_close = true;
    Record(request.path, reply.status());
    co_await Send(reply, framing);
  }

  void LogFault(std::exception_ptr fault) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger::Print("http: handler failed serving " + remote_address_ + ": " + what);
    if (context_.handler_faults != nullptr) {
      context_.handler_faults->fetch_add(1, std::memory_order_relaxed);
    }
  }

  // While a handler waits for work done elsewhere, notices a client that closes or resets the
  // connection, so that work not yet started is skipped. A request whose body the client cut
  // short by closing is answered all the same: that client chose to half-close.
  // The handler then ends at once, whatever it waits for, and the connection closes.
  void WatchForDeparture(Request& request) {
    request.departure = std::make_shared<async::Departure>();
    if (request.body_error) return;
    socket_.async_wait(Socket::wait_read, [this, departure = request.departure](
                                              const boost::system::error_code& error) {
      if (error) return;  // the handler finished first
      char byte;
      ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      // Bytes of a next request mean the client is still there; no need to watch further.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        departure->Leave();
      }
    });
  }

  // A client told to retry after some seconds that sends its next request for waiting work sooner
  // is served when those seconds have passed: a client that ignores the advice is slowed down
  // rather than answered at full speed, and cannot keep the I/O threads from other work. True
  // when the request was held back.
  asio::awaitable<bool> HonourRetryAfter() {
    if (std::chrono::steady_clock::now() >= retry_not_before_) co_return false;
    asio::steady_timer pause(socket_.get_executor(), retry_not_before_);
    co_await pause.async_wait(kUseTuple);
    co_return true;
  }

  void NoteRetryAfter(const Reply& reply) {
    std::string_view seconds = reply.final_header().Get("Retry-After");
    unsigned value = 0;
    auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
    if (seconds.empty() || error != std::errc() || end != seconds.data() + seconds.size()) return;
    retry_not_before_ = std::chrono::steady_clock::now() + std::chrono::seconds(value);
  }

  // Writes the reply; true when the connection stays open for another request.
  asio::awaitable<bool> Send(const Reply& reply, const ReplyFraming& framing) {
    out_.clear();
    bool close = AppendReply(out_, reply, framing, CurrentDate());
    co_return co_await WriteAll(out_) && !close;
  }

  // Most replies fit the socket's send buffer: written at once, the connection goes straight on
  // to its next read instead of queueing a completion behind the loop's next poll.
  asio::awaitable<bool> WriteAll(std::string_view bytes) {
    boost::system::error_code error;
    const std::size_t written = socket_.write_some(asio::buffer(bytes), error);
    if (error && error != asio::error::would_block) co_return false;
    if (written == bytes.size()) co_return true;
    bytes.remove_prefix(written);
    co_return co_await WriteAsTaken(bytes);
  }

  // Writes what the socket did not take at once, as fast as the client reads it. Each piece must
  // go within the stall limit; meanwhile the connection may be reclaimed for a new client. A
  // reply left unsent resets the connection when it closes, which frees its send queue at once.
  asio::awaitable<bool> WriteAsTaken(std::string_view bytes) {
    writing = true;
    writing_since = std::chrono::steady_clock::now();
    while (!bytes.empty()) {
      ArmDeadline(context_.limits.reply_stall);
      auto [error, n] = co_await socket_.async_write_some(asio::buffer(bytes), kUseTuple);
      const bool stalled = deadline_passed;
      DisarmDeadline();
      if (error || stalled || evicted) break;
      bytes.remove_prefix(n);
    }
    writing = false;
    unsent_ = !bytes.empty();
    co_return !unsent_;
  }

  // Ends the sending side, then drains what the client still sends for a moment before closing.
  // An evicted connection owes no reply, and one whose client stopped taking its reply will
  // never get it: each closes at once, which frees its descriptor (and any send queue) at once.
  asio::awaitable<void> Close() {
    boost::system::error_code ignored;
    if (unsent_) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    if (evicted || unsent_) {
      socket_.close(ignored);
      co_return;
    }
    socket_.shutdown(Socket::shutdown_send, ignored);
    linger_.Arm(kLingerTime);
    char scratch[4096];
    for (;;) {
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(scratch), kUseTuple);
      if (error) break;
    }
    linger_.Disarm();
    socket_.close(ignored);
    // Lets a timer completion that was already queued run while its owner still exists.
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }

  Socket socket_;
  std::string remote_address_;
  const ServeContext& context_;
  Loop& loop_;
  detail::RequestReader reader_;
  Deadline<Socket> linger_;
  std::string out_;
  bool unsent_ = false;  // a reply stopped part way: its client did not take the rest
  std::chrono::steady_clock::time_point head_done_;
  std::chrono::steady_clock::time_point retry_not_before_;
};

}  // namespace

asio::awaitable<void> ServeConnection(Socket socket, std::string remote_address,
                                      const ServeContext& context, Loop& loop) {
  Connection connection(std::move(socket), std::move(remote_address), context, loop);
  co_await connection.Run();
}

}  // namespace http
