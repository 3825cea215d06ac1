#include "internals/http/memory.hpp"

#include <malloc.h>

namespace http {
namespace {

// Below this much released memory, trimming is not worth its cost.
constexpr std::size_t kTrimThreshold = 8u << 20;

}  // namespace

void ReleasedMemory::Add(std::size_t bytes) {
  bytes_ += bytes;
  if (bytes_ < kTrimThreshold) return;
  bytes_ = 0;
  malloc_trim(0);
}

}  // namespace http
