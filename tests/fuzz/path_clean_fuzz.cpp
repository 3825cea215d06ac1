// Path cleaning and Location encoding: the clean form is canonical and the encoding reversible.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internals/http/target.hpp"
#include "internals/server/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  std::string clean = server::CleanPath(path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (server::CleanPath(clean) != clean) std::abort();  // idempotent
  // IsCleanPath must agree with CleanPath both ways: true exactly when cleaning leaves the input
  // unchanged, and true for cleaned output.
  if (server::IsCleanPath(path) != (clean == path) || !server::IsCleanPath(clean)) std::abort();
  // The searches need a slash after the dots, so a final "/." or "/.." has to be caught by
  // ends_with.
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      clean.find("/../") != std::string::npos || clean.ends_with("/.") || clean.ends_with("/..")) {
    std::abort();
  }
  std::string escaped = server::EscapePath(clean);
  if (escaped.find_first_of("?# \r\n\"<>") != std::string::npos) std::abort();
  // A literal percent sign must survive: "/a%20b" has to come back as itself, not as "/a b".
  auto decoded = http::PercentDecodePath(escaped);
  if (!decoded || *decoded != clean) std::abort();
  return 0;
}
