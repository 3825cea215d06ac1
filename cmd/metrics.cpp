#include "cmd/metrics.hpp"

#include <chrono>
#include <thread>

#include "cmd/readiness.hpp"
#include "cmd/version.hpp"
#include "internals/auth/handler.hpp"
#include "internals/auth/hashing.hpp"
#include "internals/db/postgre.hpp"
#include "internals/metrics/exposition.hpp"
#include "internals/metrics/process.hpp"
#include "internals/metrics/service_metrics.hpp"
#include "internals/server/router.hpp"

namespace metrics_endpoint {
namespace {

metrics::ServiceMetrics& Recorded() {
  static metrics::ServiceMetrics recorded;
  return recorded;
}

readiness::Probe& Readiness() {
  static readiness::Probe probe([] { return db::DB->Ping(); });
  return probe;
}

metrics::Readings Read(const http::Server& service) {
  const auth::HashEngineStats engine = auth::Hashing().Stats();
  const auth::RequestsShed shed = auth::Shed();
  const db::Database::Stats database = db::DB->ReadStats();
  return {.bcrypt_jobs_waiting = engine.waiting,
          .bcrypt_lanes_in_use = engine.lanes_in_use,
          .shed_busy = shed.busy,
          .shed_shutting_down = shed.shutting_down,
          .db_connections_open = database.connections_open,
          .db_connections_idle = database.connections_idle,
          .statements_failed = database.statements_failed,
          .connections_open = service.open_connections()};
}

// Everything the endpoint shows: the service's own families, readiness as GET /ready would answer
// now, the process's families, and the build.
std::string Exposition(const http::Server& service, bool ready) {
  metrics::Readings readings = Read(service);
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
    Recorded().RecordReply(path, status, std::chrono::duration<double>(elapsed).count());
  };
}

errors::Result<void> Start(std::string_view address, const http::Server& service) {
  static Endpoint endpoint;
  endpoint.router.Handle("/metrics", http::Async([&service](http::Reply& w, const http::Request&) {
                           return [](http::Reply& w,
                                     const http::Server& service) -> boost::asio::awaitable<void> {
                             const bool ready = co_await Readiness().Check();
                             w.header().Set("Content-Type", metrics::kContentType);
                             w.AppendBody(Exposition(service, ready));
                           }(w, service);
                         }),
                         {"GET"});
  endpoint.router.Handle("/ready", http::Async([](http::Reply& w, const http::Request& r) {
                           return Readiness().Answer(w, r);
                         }),
                         {"GET"});
  http::ServerOptions options;
  options.io_threads = 1;
  endpoint.server = std::make_unique<http::Server>(endpoint.router, options);
  if (auto listening = endpoint.server->Listen(address); !listening) {
    return std::unexpected(listening.error());
  }
  std::thread([] { endpoint.server->Serve(); }).detach();
  return {};
}

}  // namespace metrics_endpoint
