#pragma once

// The operator's endpoint on an address of its own, next to the service's listener: GET /metrics in
// the text exposition format, and GET /ready (see readiness.hpp).

#include <memory>
#include <string_view>

#include "internals/errors/error.hpp"
#include "internals/http/connection.hpp"
#include "internals/http/server.hpp"

namespace metrics_endpoint {

// What the service records while it serves; one per process.
http::ReplyObserver ReplyRecorder();

// The service has begun to stop: /ready answers 503 from now on.
void BeginShutdown();

// Listens on `address` and serves the metrics on a thread of its own until the process ends.
// `service` is the server whose open connections are reported.
errors::Result<void> Start(std::string_view address, const http::Server& service);

}  // namespace metrics_endpoint
