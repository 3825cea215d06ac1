#include "internals/http/loop.hpp"

#include <algorithm>
#include <vector>

namespace http {

void Loop::SetHeadBytes(LoopMember& connection, std::size_t bytes) {
  head_bytes_ = head_bytes_ - connection.head_bytes + bytes;
  connection.head_bytes = bytes;
  while (head_budget_ != 0 && head_bytes_ > head_budget_) {
    LoopMember* largest = nullptr;
    for (LoopMember& member : connections_) {
      if (largest == nullptr || member.head_bytes > largest->head_bytes) largest = &member;
    }
    if (largest == nullptr || largest->head_bytes == 0) return;
    head_bytes_ -= largest->head_bytes;
    largest->head_bytes = 0;
    EvictOne(*largest);
  }
}

void Loop::EvictOne(LoopMember& member) {
  member.evicted = true;
  member.Evict();
}

void Loop::EvictIdle(std::chrono::steady_clock::duration first_request_grace) {
  const auto grace_ends = std::chrono::steady_clock::now() + first_request_grace;
  for (LoopMember& member : connections_) {
    if (!TrulyIdle(member)) continue;
    if (member.fresh) {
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
    member.deadline = std::chrono::steady_clock::time_point::max();
    member.deadline_passed = true;
    member.Cancel();
  }
  sweep_.expires_after(sweep_period_);
  sweep_.async_wait([this](const boost::system::error_code& error) {
    if (!error) SweepDeadlines();
  });
}

void Loop::EvictLongestIdle(std::size_t count) {
  std::vector<LoopMember*> idle;
  for (LoopMember& member : connections_) {
    if (TrulyIdle(member)) idle.push_back(&member);
  }
  count = std::min(count, idle.size());
  std::partial_sort(
      idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
      [](const LoopMember* a, const LoopMember* b) { return a->idle_since < b->idle_since; });
  for (std::size_t i = 0; i < count; ++i) EvictOne(*idle[i]);
}

}  // namespace http
