#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/envfile.hpp"

// Parses any bytes. Besides crashes, leaks and slow inputs, it catches a failure without a reason
// and a name holding a separator, a line feed or a zero byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = envfile::Parse(text);
  if (!entries) {
    if (entries.error().text.empty()) std::abort();
    return 0;
  }
  for (const envfile::Entry& entry : *entries) {
    if (entry.name.find_first_of(std::string_view("=:\n\0", 4)) != std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
