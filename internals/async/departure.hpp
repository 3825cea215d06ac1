#pragma once

// A client that may leave while work is done for it elsewhere. The connection serving the client
// owns one per request and says when the client has gone; the work asks before it starts (and a
// statement before it commits), and the coroutine waiting for the work resumes at once instead of
// waiting for a result nobody will read.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace async {

class Departure {
 public:
  // From any thread.
  bool gone() const { return gone_.load(std::memory_order_relaxed); }

  // The rest runs on the thread of the connection's event loop only.

  // The client has gone: marks it, then ends the operation being waited for, if any.
  void Leave() {
    gone_.store(true, std::memory_order_relaxed);
    if (auto hook = std::exchange(on_leave_, nullptr)) hook();
  }
  // `hook` ends the operation now being waited for, should the client leave meanwhile.
  void OnLeave(std::function<void()> hook) { on_leave_ = std::move(hook); }
  void ClearHook() { on_leave_ = nullptr; }

 private:
  std::atomic<bool> gone_{false};
  std::function<void()> on_leave_;
};

inline bool Gone(const std::shared_ptr<const Departure>& departure) {
  return departure != nullptr && departure->gone();
}

}  // namespace async
