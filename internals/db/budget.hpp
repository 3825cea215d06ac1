#pragma once

// What one request's database work may take: it must be done by a deadline, and only while its
// client still waits. The data layer checks both before every statement it sends and while it
// waits for an answer; a statement past either is given up (cancelled on the server, its
// connection closed).

#include <chrono>
#include <memory>
#include <string>

#include "internals/async/departure.hpp"

namespace db {

using Clock = std::chrono::steady_clock;

struct Budget {
  Clock::time_point deadline = Clock::time_point::max();
  std::chrono::milliseconds timeout{0};  // the bound the deadline came from, for messages
  std::shared_ptr<const async::Departure> departure;
  // Whether a statement given up is also cancelled on the server (its connection is closed
  // either way).
  bool cancel_when_given_up = true;
  // Set by the data layer once a statement of this work has gone to the server.
  bool sent = false;

  bool Expired() const { return Clock::now() >= deadline; }
  bool ClientGone() const { return async::Gone(departure); }
  bool Over() const { return ClientGone() || Expired(); }
  // Why work stops here: the deadline passed, or nobody waits any more.
  std::string Reason() const;
};

}  // namespace db
