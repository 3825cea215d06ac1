/*
 * Decides from a parsed request head whether the request is refused before its handler runs, and
 * how its reply is framed. Admit returns the first rule broken as a status and reason, or status 0
 * when none is; FramingFor works from the method, the version and the Connection header, whose
 * lists HasToken splits at commas. Both depend only on their arguments and keep no state between
 * requests.
 */
#include "internals/http/head_rules.hpp"

#include <array>

#include "internals/text/text.hpp"

namespace http::detail {

using text::EqualsIgnoreCase;

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // Blanks around an item are trimmed and a blank item matches nothing: in "a, Close" the first
    // item fails, then " Close" matches "close".
    size_t begin = item.find_first_not_of(" \t");
    size_t end = item.find_last_not_of(" \t");
    if (begin != std::string_view::npos &&
        EqualsIgnoreCase(item.substr(begin, end - begin + 1), token)) {
      return true;
    }
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

bool AnyValueHasToken(const Header& header, std::string_view name, std::string_view token) {
  const auto* values = header.Values(name);
  if (values == nullptr) return false;
  for (const auto& value : *values) {
    if (HasToken(value, token)) return true;
  }
  return false;
}

// Built at compile time and indexed by byte value. Space, '/', '@' and bytes from 0x80 up stay
// false.
constexpr auto kHostBytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsHostByte(unsigned char c) {
  return kHostBytes[c];
}

}  // namespace

Admission Admit(const Request& request, int version_major) {
  if (version_major != 1) return {505, "only HTTP/1.x is served"};
  const auto* hosts = request.header.Values("Host");
  // Versions compare as two digits, 11 being HTTP/1.1. An older request may omit Host, and so may
  // CONNECT.
  if (request.version >= 11 && hosts == nullptr && request.method != "CONNECT") {
    return {400, "an HTTP/1.1 request needs a Host header"};
  }
  // Refused at any version, even when the values are equal. Past this check front() is the only
  // value; an empty one passes, having no byte to reject.
  if (hosts != nullptr && hosts->size() > 1) return {400, "more than one Host header"};
  if (hosts != nullptr) {
    for (unsigned char c : hosts->front()) {
      if (!IsHostByte(c)) return {400, "the Host header holds a byte no host name has"};
    }
  }
  if (const auto* codings = request.header.Values("Transfer-Encoding"); codings != nullptr) {
    // The whole value must be the one word: "gzip, chunked" gets 501, and so do two separate
    // header lines.
    if (codings->size() != 1 || !EqualsIgnoreCase(codings->front(), "chunked")) {
      return {501, "only the chunked transfer coding is accepted"};
    }
    // HTTP/1.0 has no transfer codings: its framing cannot be trusted, and the bytes after the
    // head must never be read as a request.
    if (request.version < 11) return {400, "HTTP/1.0 messages cannot use Transfer-Encoding"};
  }
  return {};
}

ReplyFraming FramingFor(const Request& request) {
  const bool http10 = request.version < 11;
  return {.head = request.method == "HEAD",
          .version = request.version,
          .wants_close = AnyValueHasToken(request.header, "Connection", "close") ||
                         (http10 && !AnyValueHasToken(request.header, "Connection", "keep-alive")),
          .wants_keep_alive = http10 && HasToken(request.header.Get("Connection"), "keep-alive")};
}

}  // namespace http::detail
