#pragma once

#include <string>
#include <string_view>

namespace server {

// The canonical form of a request path, computed lexically: a leading "/", no repeated "/", no
// "." segments, ".." applied to the segment before it (never above the root), and a trailing "/"
// only where the path had one.
std::string CleanPath(std::string_view path);

// Whether `path` is its own clean form (no copy made; the common case of every request).
bool IsCleanPath(std::string_view path);

// A path percent-encoded again for a Location header: letters, digits and "-_.~$&+,/:;=@" stay,
// every other byte becomes "%XX".
std::string EscapePath(std::string_view path);

}  // namespace server
