// The operator's metrics: served on METRICS_ADDR only when it is set, in a form promtool accepts,
// with what the service has done.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/changelog.hpp"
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

std::optional<std::string> Scrape() {
  e2e::Client client(kMetricsPort);
  if (!client.connected()) return std::nullopt;
  client.Send(Request("GET", "/metrics"));
  auto reply = client.ReadReply();
  if (!reply || reply->status != 200) return std::nullopt;
  return reply->body;
}

// The value of the sample `name` (a family without labels), if the text has it.
std::optional<double> Value(const std::string& text, const std::string& name) {
  const std::string prefix = "\n" + name + " ";
  std::size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + prefix.size()));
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
        "authsvc_http_handler_failures_total 0\n",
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

// The process as Prometheus's own clients report it, under a descriptor limit the test sets, and
// the build.
class ProcessMetrics : public e2e::ServiceTest {
 protected:
  static constexpr unsigned kOpenFileLimit = 1500;

  e2e::ServiceOptions Options() override {
    e2e::ServiceOptions options =
        e2e::WithEnv({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(kMetricsPort)}});
    options.max_open_files = kOpenFileLimit;
    return options;
  }
  void SetUp() override {
    started_before_ = std::chrono::system_clock::now();
    e2e::ServiceTest::SetUp();
  }
  std::chrono::system_clock::time_point started_before_;
};

TEST_F(ProcessMetrics, DescribeTheProcessAndItsBuild) {
  // Some work first, so that the process has used CPU time and holds a client connection.
  ASSERT_EQ(e2e::Exchange(e2e::RegisterRequest("Ann", "ann@example.com", "pw"))->status, 200);
  e2e::Client idle;
  ASSERT_TRUE(e2e::AnswersHealth(idle));
  auto text = Scrape();
  ASSERT_TRUE(text);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double before = std::chrono::duration<double>(started_before_.time_since_epoch()).count();

  EXPECT_EQ(Value(*text, "process_max_fds"), kOpenFileLimit);
  auto open = Value(*text, "process_open_fds");
  ASSERT_TRUE(open);
  // Standard streams, the two listeners, the idle client's connection and the database's.
  EXPECT_GE(*open, 7);
  EXPECT_LT(*open, kOpenFileLimit);
  EXPECT_GT(Value(*text, "process_cpu_seconds_total").value_or(0), 0);
  auto resident = Value(*text, "process_resident_memory_bytes");
  ASSERT_TRUE(resident);
  EXPECT_GT(*resident, 1 << 20);
  EXPECT_GT(Value(*text, "process_virtual_memory_bytes").value_or(0), *resident);
  // The kernel counts the start in clock ticks since a boot time of whole seconds.
  auto start = Value(*text, "process_start_time_seconds");
  ASSERT_TRUE(start);
  EXPECT_GE(*start, before - 1.5);
  EXPECT_LE(*start, now + 1.5);

  const std::string build =
      "authsvc_build_info{version=\"" + e2e::ChangelogVersion() + "\",revision=\"";
  EXPECT_NE(text->find(build), std::string::npos) << *text;
  EXPECT_TRUE(std::regex_search(*text, std::regex("\nauthsvc_build_info\\{version=\"[0-9.]+\","
                                                  "revision=\"([0-9a-f]{12}|unknown)\"\\} 1\n")))
      << *text;
  EXPECT_NE(text->find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  auto [valid, output] = PromtoolCheck(*text);
  EXPECT_TRUE(valid) << output;
}

// The process sizes its threads to the cores it may use: with an affinity mask of one core it
// runs fewer threads than with every core, and says so.
class Cores : public ::testing::Test {
 protected:
  struct Started {
    std::size_t threads = 0;
    std::optional<double> cores;
  };

  Started Start(std::vector<int> cpus) {
    e2e::ServiceOptions options =
        e2e::WithEnv({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(kMetricsPort)},
                      {"DATABASE_URL", database_.url()},
                      {"JWT_KEY", std::string(e2e::kSigningKey)}});
    options.cpus = std::move(cpus);
    e2e::Service service(std::move(options));
    Started started;
    if (!service.running()) return started;
    auto text = Scrape();
    if (text) started.cores = Value(*text, "authsvc_cores");
    const auto tasks = "/proc/" + std::to_string(service.pid()) + "/task";
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(tasks)) {
      ++started.threads;
    }
    return started;
  }

  e2e::TestDatabase database_;
};

TEST_F(Cores, OneCoreOfTheMaskGivesFewerThreads) {
  ASSERT_TRUE(e2e::PortIsFree());
  const Started all = Start({});
  ASSERT_TRUE(all.cores) << "no authsvc_cores";
  if (*all.cores < 2) GTEST_SKIP() << "the service may use one core only here";
  const Started one = Start({0});
  EXPECT_EQ(one.cores, 1);
  EXPECT_LT(one.threads, all.threads);
}

}  // namespace
