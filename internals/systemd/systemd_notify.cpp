/*
 * Sends the service's state to systemd and gathers the event loops' heartbeats into one
 * keep-alive. Beat sets the calling loop's flag; loop 0 alone checks the flags, clears them and
 * sends.
 */
#include "internals/systemd/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

namespace systemd_notify {

void Ready() {
  // The 0 keeps NOTIFY_SOCKET in the environment, where later notifications look for it.
  sd_notify(0, "READY=1\nSTATUS=serving on :8080");
}

void Stopping() {
  sd_notify(0, "STOPPING=1\nSTATUS=draining");
}

void KeepAlive() {
  sd_notify(0, "WATCHDOG=1");
}

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  std::uint64_t microseconds = 0;
  if (sd_watchdog_enabled(0, &microseconds) <= 0 || microseconds == 0) return std::nullopt;
  return std::chrono::microseconds(microseconds);
}

Watchdog::Watchdog(std::size_t loops, std::function<void()> send)
    : loops_(loops), beaten_(new std::atomic<bool>[loops]), send_(std::move(send)) {
  for (std::size_t i = 0; i < loops_; ++i) beaten_[i].store(false);
}

void Watchdog::Beat(std::size_t loop) {
  if (loop >= loops_) return;
  beaten_[loop].store(true, std::memory_order_release);
  if (loop != 0) return;
  // With 3 loops, a silent loop 2 leaves the other flags set, and nothing is sent until it beats
  // and loop 0 beats again.
  for (std::size_t i = 0; i < loops_; ++i) {
    if (!beaten_[i].load(std::memory_order_acquire)) return;
  }
  for (std::size_t i = 0; i < loops_; ++i) beaten_[i].store(false, std::memory_order_relaxed);
  send_();
}

}  // namespace systemd_notify
