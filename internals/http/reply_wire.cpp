#include "internals/http/reply_wire.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <iterator>
#include <ostream>  // Beast's status header streams boost::core::string_view without it

#include "internals/http/sniff.hpp"
#include "internals/text/text.hpp"

namespace http {
namespace {

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool IsFieldName(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\n:") == std::string_view::npos;
}

// The sniffed type of a body; the last short body of this thread and its type are kept, since a
// route tends to answer the same few bytes again and again.
std::string_view SniffedType(std::string_view body) {
  constexpr std::size_t kRemembered = 64;
  thread_local std::string last_body;
  thread_local std::string_view last_type;
  if (body.size() > kRemembered) return DetectContentType(body);
  if (last_type.empty() || body != last_body) {
    last_body.assign(body);
    last_type = DetectContentType(body);
  }
  return last_type;
}

// Header values go out without surrounding blanks and never carry line breaks onto the wire.
void AppendFieldValue(std::string& out, std::string_view value) {
  while (!value.empty() && text::IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && text::IsBlank(value.back())) value.remove_suffix(1);
  size_t start = out.size();
  out.append(value);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  AppendFieldValue(out, value);
  out.append("\r\n");
}

// A field the server writes itself, whose value is known to be clean.
void AppendOwnField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void AppendHex(std::string& out, size_t n) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[n % 16];
    n /= 16;
  } while (n != 0);
  while (count > 0) out += digits[--count];
}

// How one reply goes on the wire, decided from the reply and the request it answers.
struct Wire {
  bool body_allowed = true;
  bool own_length = false;  // the server adds Content-Length
  bool chunked = false;
  bool close = false;                    // the connection ends after the reply
  bool drop_handler_connection = false;  // a Connection field of the handler's is not sent
  std::string_view connection;           // the Connection value the server adds, if any
};

Wire DecideWire(const Reply& reply, const ReplyFraming& framing) {
  const Header& header = reply.final_header();
  Wire wire;
  wire.body_allowed = BodyAllowed(reply.status());
  const bool handler_length = header.Has("Content-Length");
  // A body that fits gets its length, except an empty one on a HEAD reply.
  wire.own_length = wire.body_allowed && !handler_length &&
                    reply.body().size() <= kMaxLengthDelimitedBody &&
                    (!framing.head || !reply.body().empty());
  const bool has_length = wire.own_length || handler_length;
  const bool http10 = framing.version < 11;

  wire.close = framing.wants_close;
  if (http10 && framing.wants_keep_alive && !framing.wants_close &&
      (framing.head || has_length || !wire.body_allowed)) {
    if (!header.Has("Connection")) wire.connection = "keep-alive";
  } else if (http10) {
    wire.close = true;
  }
  if (!framing.head && wire.body_allowed && !has_length) {
    // No length: chunked for HTTP/1.1; HTTP/1.0 ends the body by closing.
    wire.chunked = !http10;
    wire.close = wire.close || http10;
  }
  if (wire.close) {
    wire.drop_handler_connection = true;
    wire.connection = http10 ? "" : "close";
  }
  return wire;
}

// The status line and the header block, blank line included.
void AppendHead(std::string& out, const Reply& reply, const Wire& wire, std::string_view date) {
  const Header& header = reply.final_header();
  const int status = reply.status();
  char code[16];
  const auto written = std::to_chars(std::begin(code), std::end(code), status);
  out.append("HTTP/1.1 ").append(code, written.ptr).append(" ").append(ReasonPhrase(status));
  out.append("\r\n");
  for (const auto& [name, values] : header) {
    if (!IsFieldName(name)) continue;
    if (name == "Transfer-Encoding") continue;
    if (name == "Connection" && wire.drop_handler_connection) continue;
    for (const auto& value : values) AppendField(out, name, value);
  }
  if (!header.Has("Date")) AppendOwnField(out, "Date", date);
  if (wire.own_length) AppendOwnField(out, "Content-Length", std::to_string(reply.body().size()));
  if (wire.body_allowed && !header.Has("Content-Type") && !reply.body().empty()) {
    AppendOwnField(out, "Content-Type", SniffedType(reply.body()));
  }
  if (!wire.connection.empty()) AppendOwnField(out, "Connection", wire.connection);
  if (wire.chunked) AppendOwnField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");
}

void AppendBodyBytes(std::string& out, std::string_view body, bool chunked) {
  if (!chunked) {
    out.append(body);
    return;
  }
  if (!body.empty()) {
    AppendHex(out, body.size());
    out.append("\r\n").append(body).append("\r\n");
  }
  out.append("0\r\n\r\n");
}

}  // namespace

std::string ReasonPhrase(int status) {
  namespace beast_http = boost::beast::http;
  auto known = beast_http::int_to_status(static_cast<unsigned>(status));
  if (known == beast_http::status::unknown) return "status code " + std::to_string(status);
  return std::string(beast_http::obsolete_reason(known));
}

bool AppendReply(std::string& out, const Reply& reply, const ReplyFraming& framing,
                 std::string_view date) {
  const Wire wire = DecideWire(reply, framing);
  AppendHead(out, reply, wire, date);
  if (!framing.head && wire.body_allowed) AppendBodyBytes(out, reply.body(), wire.chunked);
  return wire.close;
}

std::string ErrorReply(int status, std::string_view detail) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  if (!detail.empty()) text.append(": ").append(detail);
  return "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace http
