#pragma once

// What the service tells its operator: requests by route and status, request durations, the
// hashing queue, requests shed, the database pool, failed statements, open connections.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internals/metrics/counter.hpp"
#include "internals/metrics/histogram.hpp"

namespace metrics {

// What the other parts of the service report at the moment the metrics are read.
struct Readings {
  std::size_t bcrypt_jobs_waiting = 0;
  std::size_t bcrypt_lanes_in_use = 0;
  std::uint64_t shed_busy = 0;      // account requests answered 503 for a long hashing queue
  std::uint64_t shed_database = 0;  // answered 503: their database work could not start in time
  std::uint64_t shed_shutting_down = 0;  // answered 503 because the server was stopping
  std::uint64_t abandoned = 0;           // ended without a reply: the client left
  std::size_t db_work_waiting = 0;       // requests' database work queued for a database thread
  std::size_t db_connections_open = 0;
  std::size_t db_connections_idle = 0;
  std::uint64_t statements_failed = 0;
  std::uint64_t statements_given_up = 0;  // past the database timeout, or their client left
  std::size_t connections_open = 0;
  std::uint64_t handler_faults = 0;  // handlers that failed unexpectedly; each answered 500
  unsigned cores = 0;                // the cores the process sized its threads to
  bool ready = false;  // the last readiness ping was answered, and the service is not stopping
  std::optional<double> ready_age_seconds = {};  // since that ping finished; none before the first
};

class ServiceMetrics {
 public:
  ServiceMetrics();

  // One reply sent: the request's path, the reply's status, and the time from the complete
  // request head to the reply ready to go out (not recorded for a 503, a refusal).
  void RecordReply(std::string_view path, int status, double seconds);

  // The exposition text of everything, with `readings` for what others report.
  std::string Render(const Readings& readings) const;

 private:
  // The service's routes, then every other path.
  static constexpr std::array<std::string_view, 4> kRoutes = {"/api/v1/health", "/user/register",
                                                              "/user/login", "other"};
  static constexpr int kStatuses = 600;
  static constexpr int kRefused = 503;
  static std::size_t RouteIndex(std::string_view path);

  std::array<std::array<Counter, kStatuses>, kRoutes.size()> replies_;
  std::array<Histogram, 3> durations_;  // the three routes, not "other"
};

}  // namespace metrics
