#pragma once

#include <optional>

#include "internals/db/budget.hpp"

namespace db::detail {

enum class SocketWait {
  kReady,     // the socket is ready, or failed in a way the caller's next call reports
  kTimedOut,  // `deadline` passed
  kOver,      // the budget ran out: its deadline passed or its client left
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), until `deadline` at most, and within
// `budget` when one is given: a client that leaves is noticed within a few tens of milliseconds.
SocketWait WaitForSocket(int fd, short events, std::optional<Clock::time_point> deadline,
                         const Budget* budget);

}  // namespace db::detail
