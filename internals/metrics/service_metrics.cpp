/*
 * Counts and times replies, and writes the totals out together with the figures in Readings as one
 * metrics text. RecordReply turns the path into an index into kRoutes. The same index picks the
 * row of replies_ and, for a timed route, the histogram in durations_, so the order of all three
 * must agree. Render takes no lock and may run while replies are being recorded, so its counts and
 * durations can differ by the latest replies.
 */
#include "internals/metrics/service_metrics.hpp"

#include <limits>

#include "internals/metrics/exposition.hpp"

namespace metrics {
namespace {

// Health replies take well under a millisecond; account replies a bcrypt hash (about 55 ms) and
// up to the hashing queue's limit (5 s by default).
Histogram HealthDurations() {
  return Histogram({0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1});
}
Histogram AccountDurations() {
  // The bounds 0.05 and 0.075 enclose the 55 ms of a single hash; 5 is the queue's default limit,
  // and 10 separates replies somewhat past it from much slower ones.
  return Histogram({0.025, 0.05, 0.075, 0.1, 0.15, 0.25, 0.5, 1, 2.5, 5, 10});
}

}  // namespace

// One histogram per timed route, in the order of kRoutes. A Histogram holds an atomic and can be
// neither copied nor moved, so each is built in place from the function's return value. The two
// account routes have equal bounds but separate counts.
ServiceMetrics::ServiceMetrics()
    : durations_{HealthDurations(), AccountDurations(), AccountDurations()} {}

// Compares whole paths, so "/user/login/" falls under the last entry. This keeps the set of route
// labels fixed, whatever paths clients ask for.
std::size_t ServiceMetrics::RouteIndex(std::string_view path) {
  for (std::size_t i = 0; i + 1 < kRoutes.size(); ++i) {
    if (kRoutes[i] == path) return i;
  }
  return kRoutes.size() - 1;
}

// A 200 for /user/login after 0.06 s raises replies_[2][200] and is observed in durations_[2]. A
// 404 for an unknown path raises only replies_[3][404], since durations_ ends at index 2.
void ServiceMetrics::RecordReply(std::string_view path, int status, double seconds) {
  const std::size_t route = RouteIndex(path);
  // Keeps the index within the row, 0 to 599; a status outside that range is not counted.
  if (status >= 0 && status < kStatuses) replies_[route][static_cast<std::size_t>(status)].Add();
  // A 503 refuses the request before its work (busy or stopping): counted, but not timed, so that
  // the durations are those of the requests the service took on, however many it turned away.
  if (route < durations_.size() && status != kRefused) durations_[route].Observe(seconds);
}

std::string ServiceMetrics::Render(const Readings& readings) const {
  Exposition out;
  out.Family("authsvc_http_requests_total", "counter",
             "Replies sent, by route (other: any other path) and status code.");
  for (std::size_t route = 0; route < kRoutes.size(); ++route) {
    for (int status = 0; status < kStatuses; ++status) {
      const std::uint64_t count = replies_[route][static_cast<std::size_t>(status)].Get();
      // Without this, 4 routes times 600 statuses would give 2400 lines per reading. A series
      // therefore first appears once it has a reply.
      if (count == 0) continue;
      out.Sample("authsvc_http_requests_total",
                 {{"route", std::string(kRoutes[route])}, {"status", std::to_string(status)}},
                 static_cast<double>(count));
    }
  }
  out.Family("authsvc_http_request_duration_seconds", "histogram",
             "Time from a complete request head to its reply, by route; refusals (503) left out.");
  // Unlike the counts above, a timed route is written even before its first observation, with
  // zeros in its buckets.
  for (std::size_t route = 0; route < durations_.size(); ++route) {
    out.Histogram("authsvc_http_request_duration_seconds", {{"route", std::string(kRoutes[route])}},
                  durations_[route].Read());
  }
  out.Family("authsvc_http_connections_open", "gauge", "Client connections open.");
  // The exposition takes doubles, which hold whole numbers exactly up to 2^53.
  out.Sample("authsvc_http_connections_open", {}, static_cast<double>(readings.connections_open));
  out.Family("authsvc_http_handler_failures_total", "counter",
             "Requests whose handler failed unexpectedly; each was answered 500 and its connection "
             "closed.");
  out.Sample("authsvc_http_handler_failures_total", {},
             static_cast<double>(readings.handler_faults));
  out.Family("authsvc_cores", "gauge",
             "Cores the process may use (its CPU affinity and cgroup quota), to which it sizes its "
             "event loops, hashing threads and database threads.");
  out.Sample("authsvc_cores", {}, static_cast<double>(readings.cores));
  out.Family("authsvc_bcrypt_jobs_waiting", "gauge",
             "Password hashes waiting for a hashing thread.");
  out.Sample("authsvc_bcrypt_jobs_waiting", {}, static_cast<double>(readings.bcrypt_jobs_waiting));
  out.Family("authsvc_bcrypt_lanes_in_use", "gauge", "Password hashes being computed right now.");
  out.Sample("authsvc_bcrypt_lanes_in_use", {}, static_cast<double>(readings.bcrypt_lanes_in_use));
  out.Family("authsvc_requests_shed_total", "counter",
             "Registrations and logins answered 503 without their work, by reason.");
  // One family with three label values: Family is called once, and all its samples have to be
  // written before the next family starts.
  out.Sample("authsvc_requests_shed_total", {{"reason", "busy"}},
             static_cast<double>(readings.shed_busy));
  out.Sample("authsvc_requests_shed_total", {{"reason", "database"}},
             static_cast<double>(readings.shed_database));
  out.Sample("authsvc_requests_shed_total", {{"reason", "shutting_down"}},
             static_cast<double>(readings.shed_shutting_down));
  out.Family("authsvc_requests_abandoned_total", "counter",
             "Registrations and logins whose client left before the reply; nothing was stored.");
  out.Sample("authsvc_requests_abandoned_total", {}, static_cast<double>(readings.abandoned));
  out.Family("authsvc_db_work_waiting", "gauge",
             "Requests' database work waiting for a database thread.");
  out.Sample("authsvc_db_work_waiting", {}, static_cast<double>(readings.db_work_waiting));
  out.Family("authsvc_db_connections", "gauge", "Database connections of the pool, by state.");
  out.Sample("authsvc_db_connections", {{"state", "open"}},
             static_cast<double>(readings.db_connections_open));
  out.Sample("authsvc_db_connections", {{"state", "idle"}},
             static_cast<double>(readings.db_connections_idle));
  out.Family("authsvc_db_statements_failed_total", "counter",
             "Statements that failed, a lookup that found no account and a registration that could "
             "not reach the database included.");
  out.Sample("authsvc_db_statements_failed_total", {},
             static_cast<double>(readings.statements_failed));
  out.Family("authsvc_db_statements_given_up_total", "counter",
             "Statements given up unfinished: past DATABASE_TIMEOUT (a readiness ping past its "
             "second), or their client left.");
  out.Sample("authsvc_db_statements_given_up_total", {},
             static_cast<double>(readings.statements_given_up));
  out.Family("authsvc_ready", "gauge",
             "1 when the last database ping was answered within 1s and the service is not "
             "stopping, else 0.");
  out.Sample("authsvc_ready", {}, readings.ready ? 1 : 0);
  out.Family(
      "authsvc_ready_ping_age_seconds", "gauge",
      "Seconds since the database ping behind authsvc_ready finished; +Inf before the first.");
  // An infinite age instead of a missing sample lets a comparison such as "older than 60 seconds"
  // hold when no ping has finished yet.
  out.Sample("authsvc_ready_ping_age_seconds", {},
             readings.ready_age_seconds.value_or(std::numeric_limits<double>::infinity()));
  return out.text();
}

}  // namespace metrics
