#include "internals/http/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace http {
namespace {

// Below this much released memory, trimming is not worth its cost.
constexpr std::size_t kTrimThreshold = 8u << 20;

std::atomic<std::size_t> released{0};

}  // namespace

void NoteReleased(std::size_t bytes) {
  released.fetch_add(bytes, std::memory_order_relaxed);
}

void TrimIfReleased() {
  if (released.load(std::memory_order_relaxed) < kTrimThreshold) return;
  released.store(0, std::memory_order_relaxed);
  malloc_trim(0);
}

}  // namespace http
