/*
 * Waits on a socket in slices, each ending at the nearest of the deadline, the budget's deadline
 * and the next departure check. Every pass looks at the budget first.
 */
#include "internals/db/socket_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace db::detail {
namespace {

// How often a wait looks whether the client has gone.
constexpr std::chrono::milliseconds kDepartureCheck{50};

}  // namespace

SocketWait WaitForSocket(int fd, short events, std::optional<Clock::time_point> deadline,
                         const Budget* budget) {
  if (fd < 0) return SocketWait::kReady;  // libpq reports the failure itself
  for (;;) {
    if (budget != nullptr && budget->Over()) return SocketWait::kOver;
    std::optional<Clock::time_point> until = deadline;
    if (budget != nullptr) {
      until = std::min(until.value_or(Clock::time_point::max()), budget->deadline);
      if (budget->departure != nullptr) {
        until = std::min(*until, Clock::now() + kDepartureCheck);
      }
    }
    int wait_ms = -1;
    if (until) {
      // Rounded up so that 0.4 ms left polls for 1 ms instead of spinning at 0; a time already
      // past is clamped to 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
    }
    pollfd socket{fd, events, 0};
    int ready = ::poll(&socket, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    // Poll errors other than an interruption also count as ready, leaving the caller's next socket
    // operation to meet them.
    if (ready != 0) return SocketWait::kReady;
    if (deadline && Clock::now() >= *deadline) return SocketWait::kTimedOut;
  }
}

}  // namespace db::detail
