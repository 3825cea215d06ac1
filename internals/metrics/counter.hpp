#pragma once

#include <atomic>
#include <cstdint>

namespace metrics {

// A count that only goes up, safe to add to from any thread.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace metrics
