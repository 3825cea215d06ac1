#include "internals/http/reply.hpp"

#include <boost/beast/http/status.hpp>
#include <ostream>  // Beast's status header streams boost::core::string_view without it

#include "internals/http/sniff.hpp"

namespace http {
namespace {

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool IsFieldName(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\n:") == std::string_view::npos;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Header values go out without surrounding blanks and never carry line breaks onto the wire.
void AppendFieldValue(std::string& out, std::string_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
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

void AppendHex(std::string& out, size_t n) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[n % 16];
    n /= 16;
  } while (n != 0);
  while (count > 0) out += digits[--count];
}

}  // namespace

std::string ReasonPhrase(int status) {
  namespace beast_http = boost::beast::http;
  auto known = beast_http::int_to_status(static_cast<unsigned>(status));
  if (known == beast_http::status::unknown) return "status code " + std::to_string(status);
  return std::string(beast_http::obsolete_reason(known));
}

bool AppendReply(std::string& out, const ResponseWriter& writer, const ReplyContext& context,
                 std::string_view date) {
  const int status = writer.status();
  const Header& header = writer.sent_header();
  const std::string& body = writer.body();
  const bool body_allowed = BodyAllowed(status);
  const bool handler_length = header.Has("Content-Length");

  // A body that fit the buffer gets its length, except an empty one on a HEAD reply.
  bool own_length = body_allowed && !handler_length && body.size() <= kReplyBufferSize &&
                    (!context.head || !body.empty());
  bool has_length = own_length || handler_length;

  bool close = context.wants_close;
  std::string_view connection;
  if (context.version < 11 && context.wants_keep_alive && !context.wants_close &&
      (context.head || has_length || !body_allowed)) {
    if (!header.Has("Connection")) connection = "keep-alive";
  } else if (context.version < 11) {
    close = true;
  }
  bool chunked = false;
  if (!context.head && body_allowed && !has_length) {
    if (context.version >= 11) {
      chunked = true;
    } else {
      close = true;
    }
  }
  bool drop_connection_field = false;
  if (close) {
    drop_connection_field = true;
    connection = context.version >= 11 ? "close" : "";
  }

  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(ReasonPhrase(status));
  out.append("\r\n");
  for (const auto& [name, values] : header) {
    if (!IsFieldName(name)) continue;
    if (name == "Transfer-Encoding") continue;
    if (name == "Connection" && drop_connection_field) continue;
    for (const auto& value : values) AppendField(out, name, value);
  }
  if (!header.Has("Date")) AppendField(out, "Date", date);
  if (own_length) AppendField(out, "Content-Length", std::to_string(body.size()));
  if (body_allowed && !header.Has("Content-Type") && !body.empty()) {
    AppendField(out, "Content-Type", DetectContentType(body));
  }
  if (!connection.empty()) AppendField(out, "Connection", connection);
  if (chunked) AppendField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");

  if (context.head || !body_allowed) return close;
  if (chunked) {
    if (!body.empty()) {
      AppendHex(out, body.size());
      out.append("\r\n").append(body).append("\r\n");
    }
    out.append("0\r\n\r\n");
  } else {
    out.append(body);
  }
  return close;
}

std::string ErrorReply(int status, std::string_view detail) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  if (!detail.empty()) text.append(": ").append(detail);
  return "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace http
