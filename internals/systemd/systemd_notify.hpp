#pragma once

// Telling systemd how the service is doing (Type=notify): a datagram to $NOTIFY_SOCKET, sent by
// libsystemd's sd_notify. Outside systemd, where NOTIFY_SOCKET is not set, nothing is sent.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace systemd_notify {

// READY=1: the listener is open and requests are served.
void Ready();
// STOPPING=1: the drain has begun.
void Stopping();
// WATCHDOG=1.
void KeepAlive();

// How often systemd expects WATCHDOG=1 (WatchdogSec=, passed as WATCHDOG_USEC); nothing when the
// watchdog is off or meant for another process.
std::optional<std::chrono::microseconds> WatchdogTimeout();

// Keep-alives for a set of event loops: WATCHDOG=1 goes out only after every loop has beaten since
// the one before, so a single stuck loop is enough for systemd to restart the process.
class Watchdog {
 public:
  // `send` sends one keep-alive.
  Watchdog(std::size_t loops, std::function<void()> send);

  // Called on loop `loop`'s own thread at each of its heartbeats; the first loop's heartbeat sends
  // the keep-alive when every loop has beaten.
  void Beat(std::size_t loop);

 private:
  std::size_t loops_;
  std::unique_ptr<std::atomic<bool>[]> beaten_;
  std::function<void()> send_;
};

}  // namespace systemd_notify
