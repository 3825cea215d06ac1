#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>

namespace http {

// A connection as the event loop serving it sees it: whether it waits for a request, and how many
// bytes it holds for a request head that is not complete yet.
class LoopMember : public boost::intrusive::list_base_hook<
                       boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  // Waiting for the first byte of its next request since `idle_since`.
  bool idle = false;
  // No byte of a request has arrived on it yet.
  bool fresh = true;
  std::chrono::steady_clock::time_point idle_since;
  // Buffer bytes held for a request head that has begun and is not complete.
  std::size_t head_bytes = 0;
  // Set by the loop when it ends the connection.
  bool evicted = false;
  // When the read under way must be done by (a head complete, a body's next bytes); max: no
  // limit. Once it has passed, the loop's sweep cancels the read and sets `deadline_passed`.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool deadline_passed = false;

  // Ends the connection: its pending operations are cancelled and it closes without a reply.
  // The loop sets `evicted` first.
  virtual void Evict() = 0;
  // Cancels its pending operations.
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
  // Ends up to `count` connections that wait for a request, the longest idle first.
  void EvictLongestIdle(std::size_t count);
  // From now on looks at its connections' deadlines every `period`, on the loop's own thread: a
  // deadline is acted on at most `period` after it passed, never before, and keeping one costs a
  // connection no timer of its own (no system call per request).
  void SweepDeadlinesEvery(std::chrono::milliseconds period);

 private:
  // Idle, with no request bytes waiting to be read.
  static bool TrulyIdle(LoopMember& member) { return member.idle && !member.HasUnreadBytes(); }
  static void EvictOne(LoopMember& member);
  void SweepDeadlines();

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_ =
      boost::asio::make_work_guard(io);
  boost::intrusive::list<LoopMember, boost::intrusive::constant_time_size<false>> connections_;
  std::size_t head_bytes_ = 0;
  std::size_t head_budget_ = 0;
  boost::asio::steady_timer sweep_{io};
  std::chrono::milliseconds sweep_period_{0};
};

}  // namespace http
