#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>

namespace http {

// A connection as the event loop serving it sees it: whether it waits for a request or for its
// client to take a reply, how many bytes it holds for a request head that is not complete yet, and
// when the transfer under way must be done.
class LoopMember : public boost::intrusive::list_base_hook<
                       boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  using Clock = std::chrono::steady_clock;

  // Waiting for the first byte of its next request since `idle_since`.
  bool idle = false;
  // No byte of any request has arrived on it yet: a client that has just connected, whose first
  // request may still be on its way.
  bool awaiting_first_request = true;
  Clock::time_point idle_since;
  // Waiting since `writing_since` for its client to take the rest of a reply.
  bool writing = false;
  Clock::time_point writing_since;
  // Buffer bytes held for a request head that has begun and is not complete.
  std::size_t head_bytes = 0;
  // Set by the loop when it ends the connection, before it cancels the connection's operations.
  bool evicted = false;
  // When the transfer under way (a request head, a body's next bytes, a reply's next bytes) must
  // be done by; max: no limit. Once it has passed, the loop's sweep sets `deadline_passed` and
  // cancels the connection's pending operations at every sweep until the connection disarms it.
  // The flag is what counts: a read or write that completes after it was set has missed its
  // deadline too, even though its completion came before the cancel.
  Clock::time_point deadline = Clock::time_point::max();
  bool deadline_passed = false;

  // The transfer about to start must be done within `limit`.
  void ArmDeadline(std::chrono::milliseconds limit) {
    deadline = Clock::now() + limit;
    deadline_passed = false;
  }
  void DisarmDeadline() {
    deadline = Clock::time_point::max();
    deadline_passed = false;
  }

  // Cancels its pending operations. The loop calls it when a deadline has passed, and when it ends
  // the connection, with `evicted` set: the connection then closes without a reply.
  virtual void Cancel() = 0;
  // Bytes of a request have arrived that the connection has not read yet: it only looks idle.
  virtual bool HasUnreadBytes() = 0;

 protected:
  ~LoopMember() = default;
};

// One event loop of the server and the connections it serves. Only the loop's own thread touches
// it, so opening and closing a connection takes no lock.
class Loop {
 public:
  boost::asio::io_context io{1};

  // The loop's share of the budget for bytes held in unfinished heads; 0: no budget.
  void set_head_budget(std::size_t bytes) { head_budget_ = bytes; }

  void Add(LoopMember& connection) { connections_.push_back(connection); }

  // Records that `connection` now holds `bytes` for its unfinished head (0 once the head is
  // complete). Past the loop's budget, the connections holding the largest unfinished heads are
  // evicted until the rest fits.
  void SetHeadBytes(LoopMember& connection, std::size_t bytes);
  // The server is shutting down: ends every connection that waits for its next request, and gives
  // one that has not received its first request yet `first_request_grace` to receive it.
  void EvictIdle(std::chrono::steady_clock::duration first_request_grace);
  // Ends up to `count` connections that wait on their clients, for a request or to take a reply,
  // the longest waiting first.
  void EvictLongestWaiting(std::size_t count);
  // From now on looks at its connections' deadlines every `period`, on the loop's own thread: a
  // deadline is acted on at most `period` after it passed, never before, and keeping one costs a
  // connection no timer of its own (no system call per request).
  void SweepDeadlinesEvery(std::chrono::milliseconds period);

  // Records that a connection of this loop freed a buffer of `bytes`.
  void NoteReleased(std::size_t bytes) { released_.fetch_add(bytes, std::memory_order_relaxed); }
  // The bytes recorded since the last call; callable from any thread.
  std::size_t TakeReleased() { return released_.exchange(0, std::memory_order_relaxed); }

 private:
  // Idle, with no request bytes waiting to be read.
  static bool TrulyIdle(LoopMember& member) { return member.idle && !member.HasUnreadBytes(); }
  // Waiting on its client: truly idle, or held up by a client that does not read its reply.
  static bool Reclaimable(LoopMember& member) { return member.writing || TrulyIdle(member); }
  static LoopMember::Clock::time_point WaitingSince(const LoopMember& member) {
    return member.writing ? member.writing_since : member.idle_since;
  }
  static void EvictOne(LoopMember& member);
  void SweepDeadlines();

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_ =
      boost::asio::make_work_guard(io);
  boost::intrusive::list<LoopMember, boost::intrusive::constant_time_size<false>> connections_;
  std::size_t head_bytes_ = 0;
  std::size_t head_budget_ = 0;
  boost::asio::steady_timer sweep_{io};
  std::chrono::milliseconds sweep_period_{0};
  std::atomic<std::size_t> released_{0};
};

}  // namespace http
