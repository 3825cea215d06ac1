#pragma once

// The operator's metrics endpoint: GET /metrics on an address of its own, in the text exposition
// format, next to the service's own listener.

#include <memory>
#include <string_view>

#include "internals/errors/error.hpp"
#include "internals/http/connection.hpp"
#include "internals/http/server.hpp"

namespace metrics_endpoint {

// What the service records while it serves; one per process.
http::ReplyObserver ReplyRecorder();

// Listens on `address` and serves the metrics on a thread of its own until the process ends.
// `service` is the server whose open connections are reported.
errors::Result<void> Start(std::string_view address, const http::Server& service);

}  // namespace metrics_endpoint
