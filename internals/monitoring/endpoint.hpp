#pragma once

// The operator's endpoint on an address of its own, next to the service's listener: GET /metrics in
// the text exposition format, and GET /ready (see readiness.hpp).

#include <memory>
#include <string_view>
#include <thread>

#include "internals/auth/handler.hpp"
#include "internals/auth/hash_engine.hpp"
#include "internals/db/workers.hpp"
#include "internals/errors/error.hpp"
#include "internals/http/connection.hpp"
#include "internals/http/server.hpp"
#include "internals/metrics/service_metrics.hpp"
#include "internals/monitoring/readiness.hpp"
#include "internals/server/router.hpp"

namespace monitoring {

// What the metrics read when they are asked for; all of it outlives the endpoint.
struct Sources {
  const http::Server& service;  // its open connections and failed handlers
  const auth::HashEngine& hashing;
  const db::Workers& database;
  const auth::Accounts& accounts;  // requests shed and abandoned
};

class Endpoint {
 public:
  Endpoint();
  // Stops its server, if it serves, and waits for its thread.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // What the service records in this endpoint's metrics while it serves.
  http::ReplyObserver ReplyRecorder();

  // The service has begun to stop: /ready answers 503 from now on.
  void BeginShutdown();

  // Listens on `address` and serves the metrics on a thread of its own.
  errors::Result<void> Start(std::string_view address, Sources sources);

 private:
  std::string Exposition(const Sources& sources);

  metrics::ServiceMetrics recorded_;
  readiness::Probe readiness_;
  server::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace monitoring
