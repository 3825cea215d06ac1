#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>

#include "cmd/envfile.hpp"
#include "internals/async/cores.hpp"
#include "internals/auth/hashing.hpp"
#include "internals/auth/route.hpp"
#include "internals/auth/signing_key.hpp"
#include "internals/command_line/command_line.hpp"
#include "internals/db/postgre.hpp"
#include "internals/db/workers.hpp"
#include "internals/http/server.hpp"
#include "internals/log/logger.hpp"
#include "internals/monitoring/endpoint.hpp"
#include "internals/process/process.hpp"
#include "internals/server/router.hpp"
#include "internals/settings/settings.hpp"
#include "internals/systemd/systemd_notify.hpp"

namespace {

// After a graceful stop the process ends as the signal would have ended it, so whoever
// supervises it sees the same status as without the grace.
[[noreturn]] void EndBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

// Under systemd with WatchdogSec= set, every event loop beats four times per watchdog period and
// the keep-alive goes out only while all of them do.
void KeepSystemdWatchdog(http::ServerOptions& options,
                         std::optional<systemd_notify::Watchdog>& watchdog) {
  auto timeout = systemd_notify::WatchdogTimeout();
  if (!timeout) return;
  options.io_threads = async::Cores();
  watchdog.emplace(options.io_threads, systemd_notify::KeepAlive);
  options.on_heartbeat = [&watchdog](std::size_t loop) { watchdog->Beat(loop); };
  options.heartbeat_interval =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(*timeout / 4));
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1) {
    if (auto answered = command_line::Answer({argv + 1, argv + argc})) return *answered;
  }
  // Taken during process initialisation, before .env; reported now that records can be written.
  const auth::KeySource& key = auth::SigningKeySource();
  if (key.failure) logger::Fatal(*key.failure);
  if (key.notice) logger::Print(*key.notice);
  process::ForbidDumps();
  process::RaiseOpenFileLimit();
  process::ConfigureAllocator();
  // Optional: a missing or malformed file changes nothing and is not reported.
  static_cast<void>(envfile::Load());
  auto settings = settings::Read();
  if (!settings) logger::Fatal("Invalid setting: ", settings.error());

  // A miscompiled or unsupported bcrypt path must never store a hash.
  auto hashing = auth::StartHashing({.queue_limit = settings->hash_queue_limit});
  if (!hashing) logger::Fatal(hashing.error());
  // The account handlers' statements run on these threads only, which bounds the database
  // connections a burst of requests can hold.
  db::Workers database(std::max(4u, 2 * async::Cores()), settings->database_timeout);

  db::Connect(settings->database_timeout);
  db::Migrate();

  auto router = server::New();
  auth::Accounts accounts(**hashing, database);
  auth::AuthRoutes(*router, accounts);

  logger::Print("listening on :8080");
  // Declared before the server, whose replies they record and whose heartbeats they take.
  std::optional<monitoring::Endpoint> monitor;
  if (!settings->metrics_address.empty()) monitor.emplace();
  std::optional<systemd_notify::Watchdog> watchdog;
  http::ServerOptions options;
  options.stop_signals = {SIGTERM, SIGINT};
  options.on_shutdown = [&hashing, &monitor] {
    systemd_notify::Stopping();
    (*hashing)->BeginShutdown();
    if (monitor) monitor->BeginShutdown();
  };
  options.on_hangup = [] {
    logger::Print("SIGHUP received: there is nothing to reload; serving on");
  };
  options.limits = {.head_timeout = settings->head_timeout,
                    .body_pause = settings->body_pause,
                    .reply_stall = settings->reply_stall,
                    .unfinished_heads_budget = settings->unfinished_heads_budget};
  if (monitor) options.on_reply = monitor->ReplyRecorder();
  KeepSystemdWatchdog(options, watchdog);
  http::Server server(*router, options);
  if (auto listening = server.Listen(":8080"); !listening) logger::Fatal(listening.error());
  if (monitor) {
    const monitoring::Sources sources{server, **hashing, database, accounts};
    if (auto started = monitor->Start(settings->metrics_address, sources); !started) {
      logger::Fatal("metrics: ", started.error());
    }
  }
  systemd_notify::Ready();
  http::Stopped stopped = server.Serve();
  monitor.reset();  // it reads the server: stopped before anything else ends
  if (stopped.signal != 0) EndBySignal(stopped.signal);
  logger::Fatal(stopped.failure.value_or(errors::Error{"http: the server stopped serving"}));
}
