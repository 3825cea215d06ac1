/*
 * Splits an HTTP request target into scheme and host, raw query and decoded path. ParseTarget
 * takes the scheme and host off the front, cuts the query while the text is still encoded, and
 * hands only the rest to PercentDecodePath, whose error it passes on.
 */
#include "internals/http/target.hpp"

#include "internals/text/text.hpp"

namespace http {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of a leading "scheme://", or 0.
size_t SchemePrefixLength(std::string_view target) {
  if (target.empty() || !IsAlpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (IsAlpha(target[i]) || (target[i] >= '0' && target[i] <= '9') ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

errors::Result<std::string> PercentDecodePath(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: in "a%4" i + 2 equals the size, 3, so the escape is rejected.
    int high = i + 2 < text.size() ? text::HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? text::HexValue(text[i + 2]) : -1;
    if (low < 0) {
      return errors::Fail("bad percent-escape \"" + std::string(text.substr(i, 3)) +
                          "\" in the path");
    }
    // Output is not decoded again: "%2541" yields "%41".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

errors::Result<Target> ParseTarget(std::string_view target) {
  Target out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  if (size_t scheme_end = SchemePrefixLength(target); scheme_end > 0) {
    size_t authority_end = target.find_first_of("/?", scheme_end);
    if (authority_end == std::string_view::npos) authority_end = target.size();
    out.scheme_host = std::string(target.substr(0, authority_end));
    for (size_t i = 0; i < scheme_end - 3; ++i) {
      if (out.scheme_host[i] >= 'A' && out.scheme_host[i] <= 'Z') out.scheme_host[i] += 'a' - 'A';
    }
    rest = target.substr(authority_end);
  } else if (!target.starts_with('/')) {
    return errors::Fail("the request target is neither a path nor an absolute URL");
  }
  // Split before decoding, so an escaped "?" stays in the path: "/a%3Fb?x" gives path "/a?b" and
  // query "x".
  if (size_t query = rest.find('?'); query != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(query + 1));
    rest = rest.substr(0, query);
  }
  auto path = PercentDecodePath(rest);
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  return out;
}

}  // namespace http
