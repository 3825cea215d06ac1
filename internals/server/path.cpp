/*
 * Normalises, checks and escapes request paths by their text alone, without touching a file
 * system. CleanPath rebuilds a path from its segments, while IsCleanPath walks the same segments
 * without building anything. The two must agree, or a redirect to a cleaned path would be
 * redirected again. EscapePath works byte by byte and does no cleaning.
 */
#include "internals/server/path.hpp"

#include <vector>

#include "internals/text/text.hpp"

namespace server {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing_slash = path.back() == '/';

  // "/a/./b//../c/" leaves "a" and "c" here: "b" is pushed, the empty segment is skipped and ".."
  // pops "b". The result is "/a/c/".
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();  // never climbs above the root
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }

  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view segment : segments) clean.append("/").append(segment);
  if (clean.empty()) return "/";
  if (trailing_slash) clean += '/';
  return clean;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Every segment after a "/" must be non-empty and neither "." nor "..", except that the path
  // may end with one "/" (a trailing slash is kept) when it is not the root.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    bool last = end == path.size();
    // An empty segment is accepted in "/" and at the end of "/a/"; "//" and "/a//b" return false
    // here.
    if (segment.empty() && !(last && path.size() > 1)) return path.size() == 1;
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  // '%' and '?' are left out: kept as they are, they would read as an escape or as the start of a
  // query.
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                 (byte >= 'A' && byte <= 'Z');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += text::HexByte(byte, true);
    }
  }
  return out;
}

}  // namespace server
