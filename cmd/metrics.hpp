#pragma once

// The operator's endpoint on an address of its own, next to the service's listener: GET /metrics in
// the text exposition format, and GET /ready (see readiness.hpp).

#include <memory>
#include <string_view>

#include "internals/auth/handler.hpp"
#include "internals/auth/hash_engine.hpp"
#include "internals/db/workers.hpp"
#include "internals/errors/error.hpp"
#include "internals/http/connection.hpp"
#include "internals/http/server.hpp"

namespace metrics_endpoint {

// What the service records while it serves; one per process.
http::ReplyObserver ReplyRecorder();

// The service has begun to stop: /ready answers 503 from now on.
void BeginShutdown();

// What the metrics read when they are asked for; all of it lives until the process ends.
struct Sources {
  const http::Server& service;  // its open connections and failed handlers
  const auth::HashEngine& hashing;
  const db::Workers& database;
  const auth::Accounts& accounts;  // requests shed and abandoned
};

// Listens on `address` and serves the metrics on a thread of its own until the process ends.
errors::Result<void> Start(std::string_view address, Sources sources);

}  // namespace metrics_endpoint
