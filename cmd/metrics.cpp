#include "cmd/metrics.hpp"

#include <chrono>
#include <thread>

#include "internals/db/postgre.hpp"
#include "internals/metrics/exposition.hpp"
#include "internals/metrics/service_metrics.hpp"
#include "internals/server/router.hpp"

namespace metrics_endpoint {
namespace {

metrics::ServiceMetrics& Recorded() {
  static metrics::ServiceMetrics recorded;
  return recorded;
}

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
          .connections_open = sources.service.open_connections()};
}

// The endpoint's own small server; it lives until the process ends.
struct Endpoint {
  server::Router router;
  std::unique_ptr<http::Server> server;
};

}  // namespace

http::ReplyObserver ReplyRecorder() {
  return [](std::string_view path, int status, std::chrono::nanoseconds elapsed) {
    Recorded().RecordReply(path, status, std::chrono::duration<double>(elapsed).count());
  };
}

errors::Result<void> Start(std::string_view address, Sources sources) {
  static Endpoint endpoint;
  endpoint.router.Handle("/metrics", {[sources](http::Reply& w, const http::Request&) {
                           w.header().Set("Content-Type", metrics::kContentType);
                           w.AppendBody(Recorded().Render(Read(sources)));
                         }},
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
