/*
 * Keeps one event loop's connections within a shared memory budget and their deadlines, and ends
 * waiting ones on request. Members are marked before their operations are cancelled, so a
 * connection can tell why they stopped. Deadlines are acted on only once SweepDeadlinesEvery has
 * started the timer, which then rearms itself.
 */
#include "internals/http/loop.hpp"

#include <algorithm>
#include <vector>

namespace http {

void Loop::SetHeadBytes(LoopMember& connection, std::size_t bytes) {
  // A total of 100 with this connection going from 30 to 50 becomes 120.
  head_bytes_ = head_bytes_ - connection.head_bytes + bytes;
  connection.head_bytes = bytes;
  while (head_budget_ != 0 && head_bytes_ > head_budget_) {
    LoopMember* largest = nullptr;
    for (LoopMember& member : connections_) {
      if (largest == nullptr || member.head_bytes > largest->head_bytes) largest = &member;
    }
    if (largest == nullptr || largest->head_bytes == 0) return;
    // With a budget of 100 and heads of 60, 50 and 20, evicting the 60 leaves 70 and the loop
    // stops.
    head_bytes_ -= largest->head_bytes;
    largest->head_bytes = 0;
    EvictOne(*largest);
  }
}

void Loop::EvictOne(LoopMember& member) {
  member.evicted = true;
  member.Cancel();
}

void Loop::EvictIdle(std::chrono::steady_clock::duration first_request_grace) {
  const auto grace_ends = std::chrono::steady_clock::now() + first_request_grace;
  for (LoopMember& member : connections_) {
    if (!TrulyIdle(member)) continue;
    if (member.awaiting_first_request) {
      // The earlier time wins, so the grace never prolongs a deadline already running.
      member.deadline = std::min(member.deadline, grace_ends);
    } else {
      EvictOne(member);
    }
  }
}

void Loop::SweepDeadlinesEvery(std::chrono::milliseconds period) {
  sweep_period_ = period;
  SweepDeadlines();
}

void Loop::SweepDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  for (LoopMember& member : connections_) {
    if (member.deadline > now) continue;
    // Kept until the connection disarms it: a cancel that found nothing pending (the operation's
    // completion was already queued, or the next one had not started) is repeated next time.
    member.deadline_passed = true;
    member.Cancel();
  }
  sweep_.expires_after(sweep_period_);
  sweep_.async_wait([this](const boost::system::error_code& error) {
    if (!error) SweepDeadlines();
  });
}

void Loop::EvictLongestWaiting(std::size_t count) {
  std::vector<LoopMember*> waiting;
  for (LoopMember& member : connections_) {
    if (Reclaimable(member)) waiting.push_back(&member);
  }
  // Keeps the middle iterator of the sort inside the vector.
  count = std::min(count, waiting.size());
  std::partial_sort(
      waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count), waiting.end(),
      [](const LoopMember* a, const LoopMember* b) { return WaitingSince(*a) < WaitingSince(*b); });
  for (std::size_t i = 0; i < count; ++i) EvictOne(*waiting[i]);
}

}  // namespace http
