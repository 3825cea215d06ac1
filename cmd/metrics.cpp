/*
 * Serves /metrics and /ready from a small HTTP server with a single I/O thread. Start registers
 * both routes, listens, and leaves a detached thread serving. ReplyRecorder feeds the same
 * process-wide record that a /metrics request later renders, and BeginShutdown marks the probe
 * that both routes consult. The handlers go through db::DB, so it must be set before requests
 * arrive.
 */
#include "cmd/metrics.hpp"

#include <chrono>
#include <thread>

#include "cmd/readiness.hpp"
#include "cmd/version.hpp"
#include "internals/db/postgre.hpp"
#include "internals/metrics/exposition.hpp"
#include "internals/metrics/process.hpp"
#include "internals/metrics/service_metrics.hpp"
#include "internals/server/router.hpp"

namespace metrics_endpoint {
namespace {

// Built on first use and shared by the reply observer and the rendering, so both see the same
// counts.
metrics::ServiceMetrics& Recorded() {
  static metrics::ServiceMetrics recorded;
  return recorded;
}

readiness::Probe& Readiness() {
  // db::DB is looked up at each ping, not when the probe is built.
  static readiness::Probe probe([] { return db::DB->Ping(); });
  return probe;
}

// The sources are read one after another, so the figures may lie moments apart. Waiting work comes
// from the workers in `sources`, connection and statement counts from db::DB.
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
          .handler_faults = sources.service.handler_faults()};
}

// Everything the endpoint shows: the service's own families, readiness as GET /ready would answer
// now, the process's families, and the build.
std::string Exposition(const Sources& sources, bool ready) {
  // `ready` is passed in because finding it takes a co_await, which this plain function cannot do.
  // The process families are left out when they cannot be read.
  metrics::Readings readings = Read(sources);
  readings.ready = ready;
  std::string text = Recorded().Render(readings);
  if (auto process = metrics::ReadProcess()) text += metrics::RenderProcess(*process);
  text += metrics::RenderBuildInfo(version::Number(), version::Revision());
  return text;
}

// The endpoint's own small server; it lives until the process ends.
struct Endpoint {
  server::Router router;
  std::unique_ptr<http::Server> server;
};

}  // namespace

void BeginShutdown() {
  Readiness().Stopping();
}

http::ReplyObserver ReplyRecorder() {
  return [](std::string_view path, int status, std::chrono::nanoseconds elapsed) {
    // The record takes seconds: 2,500,000 ns is passed as 0.0025.
    Recorded().RecordReply(path, status, std::chrono::duration<double>(elapsed).count());
  };
}

// Call this once per process: a second call would replace the server that the detached thread is
// still running.
errors::Result<void> Start(std::string_view address, Sources sources) {
  static Endpoint endpoint;
  // The inner lambda is the coroutine and captures nothing. It gets the sources as a parameter,
  // which is copied into the coroutine frame; captures would die with the temporary lambda at the
  // first suspension.
  endpoint.router.Handle("/metrics", http::Async([sources](http::Reply& w, const http::Request&) {
                           return [](http::Reply& reply,
                                     Sources from) -> boost::asio::awaitable<void> {
                             // Awaited before the counters are read, so they are fresh when the
                             // reply is built, however long the ping took.
                             const bool ready = co_await Readiness().Check();
                             reply.header().Set("Content-Type", metrics::kContentType);
                             reply.AppendBody(Exposition(from, ready));
                           }(w, sources);
                         }),
                         {"GET"});
  endpoint.router.Handle("/ready", http::Async([](http::Reply& w, const http::Request& r) {
                           return Readiness().Answer(w, r);
                         }),
                         {"GET"});
  http::ServerOptions options;
  options.io_threads = 1;
  endpoint.server = std::make_unique<http::Server>(endpoint.router, options);
  // Listening happens before the thread starts, so a failure such as an address in use still
  // reaches the caller.
  if (auto listening = endpoint.server->Listen(address); !listening) {
    return std::unexpected(listening.error());
  }
  std::thread([] { endpoint.server->Serve(); }).detach();
  return {};
}

}  // namespace metrics_endpoint
