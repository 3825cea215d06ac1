/*
 * Keeps a stop callback for each open connection under an increasing id, and on shutdown raises
 * the draining flag, then runs the callbacks.
 */
#include "internals/http/drain.hpp"

#include <vector>

namespace http {

std::uint64_t Drain::Enter(std::function<void()> stop_if_idle) {
  std::lock_guard guard(lock_);
  connections_.emplace(next_id_, std::move(stop_if_idle));
  return next_id_++;
}

void Drain::Leave(std::uint64_t id) {
  std::lock_guard guard(lock_);
  connections_.erase(id);
}

void Drain::Begin() {
  // Set before the copy: a connection entering too late to be copied can already see the flag.
  draining_.store(true);
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, stop] : connections_) stops.push_back(stop);
  }
  // Runs on copies with the lock released, so a callback that calls Leave does not wait for a lock
  // its own thread holds.
  for (const auto& stop : stops) stop();
}

size_t Drain::open_connections() const {
  std::lock_guard guard(lock_);
  return connections_.size();
}

}  // namespace http
