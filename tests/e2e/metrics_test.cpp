// The operator's metrics: served on METRICS_ADDR only when it is set, in a form promtool accepts,
// with what the service has done.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/fixture.hpp"

namespace {

using e2e::Request;

constexpr int kMetricsPort = 9464;

// Runs promtool's own check of the exposition text; its output, and whether it passed.
std::pair<bool, std::string> PromtoolCheck(const std::string& text) {
  const std::string path = testing::TempDir() + "/metrics.txt";
  std::ofstream(path) << text;
  std::string output;
  FILE* pipe = popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {false, "promtool did not start"};
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  return {pclose(pipe) == 0, output};
}

class MetricsOff : public e2e::ServiceTest {};

TEST_F(MetricsOff, NothingListensAndNothingIsWritten) {
  e2e::Client metrics(kMetricsPort);
  EXPECT_FALSE(metrics.connected());
  EXPECT_EQ(e2e::Records(service().Stderr()),
            (std::vector<std::string>{"db connected", "Database migrated", "listening on :8080"}));
}

class Metrics : public e2e::ServiceTest {
 protected:
  e2e::ServiceOptions Options() override {
    return e2e::WithEnv({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(kMetricsPort)}});
  }
};

TEST_F(Metrics, CountsWhatTheServiceDidInAFormPromtoolAccepts) {
  ASSERT_EQ(e2e::Exchange(e2e::RegisterRequest("Ann", "ann@example.com", "pw"))->status, 200);
  ASSERT_EQ(e2e::Exchange(e2e::LoginRequest("ann@example.com", "wrong"))->status, 401);
  ASSERT_EQ(e2e::Exchange(e2e::LoginRequest("nobody@example.com", "pw"))->status, 401);
  ASSERT_EQ(e2e::Exchange(Request("GET", "/api/v1/health"))->status, 200);
  ASSERT_EQ(e2e::Exchange(Request("GET", "/missing"))->status, 404);

  e2e::Client client(kMetricsPort);
  ASSERT_TRUE(client.connected());
  client.Send(Request("GET", "/metrics"));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = reply->body;
  for (const char* sample :
       {"authsvc_http_requests_total{route=\"/user/register\",status=\"200\"} 1\n",
        "authsvc_http_requests_total{route=\"/user/login\",status=\"401\"} 2\n",
        "authsvc_http_requests_total{route=\"/api/v1/health\",status=\"200\"} 1\n",
        "authsvc_http_requests_total{route=\"other\",status=\"404\"} 1\n",
        "authsvc_http_request_duration_seconds_count{route=\"/user/login\"} 2\n",
        "authsvc_bcrypt_jobs_waiting 0\n", "authsvc_bcrypt_lanes_in_use 0\n",
        "authsvc_requests_shed_total{reason=\"busy\"} 0\n",
        // The lookup that found nobody is a failed statement.
        "authsvc_db_statements_failed_total 1\n"}) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << " is not in\n" << text;
  }
  EXPECT_NE(text.find("authsvc_db_connections{state=\"open\"} "), std::string::npos) << text;
  EXPECT_NE(text.find("authsvc_http_connections_open "), std::string::npos) << text;

  auto [valid, output] = PromtoolCheck(text);
  EXPECT_TRUE(valid) << output;

  // Only GET /metrics is served there.
  client.Send(Request("POST", "/metrics"));
  EXPECT_EQ(client.ReadReply()->status, 405);
  client.Send(Request("GET", "/api/v1/health"));
  EXPECT_EQ(client.ReadReply()->status, 404);
}

}  // namespace
