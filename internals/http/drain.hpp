#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace http {

// The open connections of a server and the switch that asks them to finish: once draining, a
// connection closes after the request it is serving, and an idle one closes at once.
class Drain {
 public:
  // Registers a connection; `stop_if_idle` is called (from any thread) when draining begins.
  std::uint64_t Enter(std::function<void()> stop_if_idle);
  void Leave(std::uint64_t id);

  void Begin();
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  size_t open_connections() const;

 private:
  std::atomic<bool> draining_{false};
  mutable std::mutex lock_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> connections_;
};

}  // namespace http
