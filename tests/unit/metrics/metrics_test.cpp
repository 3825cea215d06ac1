/*
 * Checks the metrics from single observations up to the finished text. A Histogram collects values
 * and gives a snapshot through Read, which Exposition writes out beside plain samples.
 * ServiceMetrics counts replies as they are recorded, and its Render adds the figures passed in
 * with that call. The Exposition test compares the whole text, while the ServiceMetrics tests look
 * for single lines, so that a new family does not break them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internals/metrics/exposition.hpp"
#include "internals/metrics/histogram.hpp"
#include "internals/metrics/service_metrics.hpp"

namespace {

// Bounds are inclusive and each bucket contains those below it: 0.05 and 0.1 make 2 for the bound
// 0.1, 0.5 makes 3 for the bound 1, and 2.0 lies past both, so it shows only in the extra last
// bucket, 4.
TEST(Histogram, CountsCumulativelyUpToEachBound) {
  metrics::Histogram histogram({0.1, 1});
  for (double value : {0.05, 0.1, 0.5, 2.0}) histogram.Observe(value);
  auto snapshot = histogram.Read();
  EXPECT_EQ(snapshot.cumulative, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(snapshot.count, 4u);
  EXPECT_DOUBLE_EQ(snapshot.sum, 2.65);
}

// Four threads of 10000 observations must give exactly 40000, so an update lost between threads
// would show as a smaller count.
TEST(Histogram, TakesObservationsFromManyThreads) {
  metrics::Histogram histogram({1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) histogram.Observe(0.5);
    });
  }
  // Joining comes before Read so that no observation is still on its way, and a std::thread
  // destroyed while joinable would end the process.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(histogram.Read().count, 40000u);
}

// Quote, backslash and line feed in a label value each come out as a two-character escape. The le
// label follows the caller's own labels, and the +Inf bucket equals the count.
TEST(Exposition, WritesFamiliesSamplesAndEscapedLabels) {
  metrics::Exposition out;
  out.Family("x_total", "counter", "Things.");
  out.Sample("x_total", {{"path", "a\"b\\c\nd"}}, 3);
  metrics::Histogram histogram({0.5});
  histogram.Observe(0.25);
  out.Family("y_seconds", "histogram", "Times.");
  out.Histogram("y_seconds", {{"route", "r"}}, histogram.Read());
  EXPECT_EQ(out.text(),
            "# HELP x_total Things.\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP y_seconds Times.\n"
            "# TYPE y_seconds histogram\n"
            "y_seconds_bucket{route=\"r\",le=\"0.5\"} 1\n"
            "y_seconds_bucket{route=\"r\",le=\"+Inf\"} 1\n"
            "y_seconds_sum{route=\"r\"} 0.25\n"
            "y_seconds_count{route=\"r\"} 1\n");
}

// Paths that are not known routes, the empty one included, share the label "other", so stray paths
// do not each open a new series. A known route has its duration count written even at 0.
TEST(ServiceMetrics, CountsRepliesByRouteAndStatus) {
  metrics::ServiceMetrics service;
  service.RecordReply("/user/login", 200, 0.06);
  service.RecordReply("/user/login", 200, 0.07);
  service.RecordReply("/user/login", 503, 0.001);
  service.RecordReply("/nowhere", 404, 0.0001);
  service.RecordReply("", 400, 0.0001);
  const std::string text = service.Render({.bcrypt_jobs_waiting = 7, .shed_busy = 1});
  for (const char* line :
       {"authsvc_http_requests_total{route=\"/user/login\",status=\"200\"} 2\n",
        "authsvc_http_requests_total{route=\"/user/login\",status=\"503\"} 1\n",
        "authsvc_http_requests_total{route=\"other\",status=\"404\"} 1\n",
        "authsvc_http_requests_total{route=\"other\",status=\"400\"} 1\n",
        // The 503, a refusal, is counted but not timed.
        "authsvc_http_request_duration_seconds_count{route=\"/user/login\"} 2\n",
        "authsvc_http_request_duration_seconds_count{route=\"/api/v1/health\"} 0\n",
        "authsvc_bcrypt_jobs_waiting 7\n", "authsvc_requests_shed_total{reason=\"busy\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
  EXPECT_EQ(text.find("status=\"201\""), std::string::npos);  // statuses never seen are left out
}

// Readiness comes from the argument of each Render, not from the ServiceMetrics object. Fields
// left out of the braces keep their defaults, so with no ping given the text shows not ready and
// an infinite age.
TEST(ServiceMetrics, ShowTheLastPingItsAgeAndTheCores) {
  metrics::ServiceMetrics service;
  const std::string before_any_ping = service.Render({.cores = 2});
  for (const char* line : {"authsvc_ready 0\n", "authsvc_ready_ping_age_seconds +Inf\n",
                           "authsvc_cores 2\n", "authsvc_http_handler_failures_total 0\n"}) {
    EXPECT_NE(before_any_ping.find(line), std::string::npos) << line << " missing from\n"
                                                             << before_any_ping;
  }
  const std::string pinged =
      service.Render({.handler_faults = 3, .ready = true, .ready_age_seconds = 0.25});
  for (const char* line : {"authsvc_ready 1\n", "authsvc_ready_ping_age_seconds 0.25\n",
                           "authsvc_http_handler_failures_total 3\n"}) {
    EXPECT_NE(pinged.find(line), std::string::npos) << line << " missing from\n" << pinged;
  }
}

}  // namespace
