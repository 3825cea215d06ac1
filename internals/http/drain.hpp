#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

namespace http {

// How long a connection that has not yet received a byte of its first request may wait for it once
// the server drains: its client connected before the shutdown, and its request is on its way.
inline constexpr std::chrono::seconds kFirstRequestGrace{1};

// The count of a server's open connections and the switch that asks them to finish: once
// draining, a connection closes after the request it is serving. Atomics only: opening and
// closing a connection costs two uncontended atomic additions.
class Drain {
 public:
  void Enter() { open_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() { open_.fetch_sub(1, std::memory_order_release); }

  void Begin() { draining_.store(true, std::memory_order_relaxed); }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  std::size_t open_connections() const { return open_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> draining_{false};
  std::atomic<std::size_t> open_{0};
};

}  // namespace http
