/*
 * Serves /metrics and /ready on an HTTP server of its own and gathers what the metrics show. The
 * service's replies come in through the callback from ReplyRecorder and add up in recorded_. A
 * scrape joins them with figures read at that moment from the sources, the database pool, the
 * readiness probe and the process. Start registers both routes, creates the server and listens
 * before it starts the serving thread; the destructor shuts the server down and then joins that
 * thread.
 */
#include "internals/monitoring/endpoint.hpp"

#include <chrono>

#include "internals/async/cores.hpp"
#include "internals/async/thread_name.hpp"
#include "internals/auth/token.hpp"
#include "internals/db/postgre.hpp"
#include "internals/metrics/exposition.hpp"
#include "internals/metrics/process.hpp"
#include "internals/metrics/service_metrics.hpp"
#include "internals/server/router.hpp"
#include "internals/version/version.hpp"

namespace monitoring {
namespace {

// The readiness ping's own bound: a second, connecting included.
constexpr std::chrono::seconds kPingWithin{1};

readiness::Pinged PingDatabase() {
  switch (db::DB->Ping(kPingWithin)) {
    case db::Database::PingResult::kAnswered:
      return readiness::Pinged::kAnswered;
    case db::Database::PingResult::kFailed:
      return readiness::Pinged::kFailed;
    case db::Database::PingResult::kNoAnswer:
      // Goes on to the return below the switch, which also takes in any value without a case, so
      // each path returns an outcome.
      break;
  }
  return readiness::Pinged::kNoAnswer;
}

// A replica without a signing key answers every registration and login 500: not ready.
std::optional<std::string> MissingKey() {
  if (auth::CheckSigningKey()) return std::nullopt;
  return "no signing key";
}

// The sources are asked one after another, so the figures belong to slightly different moments.
// The ready and ready_age_seconds fields keep their defaults here; Exposition fills them in.
metrics::Readings Read(const Sources& sources) {
  const auth::HashEngineStats engine = sources.hashing.Stats();
  const auth::RequestsShed shed = sources.accounts.Shed();
  const db::Database::Stats database = db::DB->ReadStats();
  return {.bcrypt_jobs_waiting = engine.waiting,
          .bcrypt_lanes_in_use = engine.lanes_in_use,
          .shed_busy = shed.busy,
          .shed_database = shed.database,
          .shed_shutting_down = shed.shutting_down,
          .abandoned = shed.abandoned,
          .db_work_waiting = sources.database.ReadStats().waiting,
          .db_connections_open = database.connections_open,
          .db_connections_idle = database.connections_idle,
          .statements_failed = database.statements_failed,
          .statements_given_up = database.statements_given_up,
          .connections_open = sources.service.open_connections(),
          .handler_faults = sources.service.handler_faults(),
          .cores = async::Cores()};
}

}  // namespace

Endpoint::Endpoint() : readiness_(PingDatabase, MissingKey) {}

Endpoint::~Endpoint() {
  // There is no thread when Start was never called or could not listen; in the first case there is
  // no server either.
  if (!serving_.joinable()) return;
  // Has to come before the join, which waits for Serve to return.
  server_->Shutdown();
  serving_.join();
}

void Endpoint::BeginShutdown() {
  readiness_.Stopping();
}

http::ReplyObserver Endpoint::ReplyRecorder() {
  // The callback keeps a pointer to this endpoint, which must outlive it. An elapsed time of
  // 55000000 ns is recorded as 0.055 seconds.
  return [this](std::string_view path, int status, std::chrono::nanoseconds elapsed) {
    recorded_.RecordReply(path, status, std::chrono::duration<double>(elapsed).count());
  };
}

// Everything the endpoint shows: the service's own families, readiness by the last finished ping,
// the process's families, and the build. Never waits for the database.
std::string Endpoint::Exposition(const Sources& sources) {
  metrics::Readings readings = Read(sources);
  const readiness::Probe::Reading ready = readiness_.Last();
  readings.ready = ready.ready;
  // Without an age the field stays empty, and Render shows it as +Inf.
  if (ready.age) readings.ready_age_seconds = std::chrono::duration<double>(*ready.age).count();
  std::string text = recorded_.Render(readings);
  // When the process cannot be read, only its families are left out.
  if (auto process = metrics::ReadProcess()) text += metrics::RenderProcess(*process);
  text += metrics::RenderBuildInfo(version::Number(), version::Revision());
  return text;
}

errors::Result<void> Endpoint::Start(std::string_view address, Sources sources) {
  router_.Handle("/metrics",
                 {.answer =
                      [this, sources](http::Reply& w, const http::Request&) {
                        w.header().Set("Content-Type", metrics::kContentType);
                        w.AppendBody(Exposition(sources));
                      }},
                 {"GET"});
  router_.Handle("/ready", http::Async([this](http::Reply& w, const http::Request& r) {
                   return readiness_.Answer(w, r);
                 }),
                 {"GET"});
  http::ServerOptions options;
  options.io_threads = 1;
  server_ = std::make_unique<http::Server>(router_, options);
  // Listening happens on the caller's thread, so a failure is returned before a thread exists and
  // the destructor has nothing to join.
  if (auto listening = server_->Listen(address); !listening) {
    return std::unexpected(listening.error());
  }
  serving_ = std::thread([this] {
    async::NameThisThread("metrics");
    server_->Serve();
  });
  readiness_.Last();  // a first ping, so that the first scrape has an outcome to show
  return {};
}

}  // namespace monitoring
