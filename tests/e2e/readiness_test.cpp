// GET /ready on the metrics listener: 200 "ok" while the database answers a ping within a second,
// 503 when it is down or does not answer in time, 503 once the service has begun to stop; ready
// again once the database is back, without a restart. The health route on :8080 is unchanged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/client.hpp"
#include "tests/e2e/harness/cluster.hpp"
#include "tests/e2e/harness/database.hpp"
#include "tests/e2e/harness/service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMetricsPort = 9464;

std::optional<e2e::Reply> GetReady() {
  e2e::Client client(kMetricsPort);
  if (!client.connected()) return std::nullopt;
  client.Send(e2e::Request("GET", "/ready"));
  return client.ReadReply();
}

// A sample line of GET /metrics ("authsvc_ready 1"), found by its name.
std::string Sample(const std::string& metrics, const std::string& name) {
  std::size_t at = metrics.find("\n" + name + " ");
  if (at == std::string::npos) return "no sample";
  return metrics.substr(at + 1, metrics.find('\n', at + 1) - at - 1);
}

std::string Scrape() {
  e2e::Client client(kMetricsPort);
  client.Send(e2e::Request("GET", "/metrics"));
  auto reply = client.ReadReply();
  return reply ? reply->body : "no reply";
}

// The authsvc_ready sample of GET /metrics: what the last finished ping said.
std::string ReadySample() {
  return Sample(Scrape(), "authsvc_ready");
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Polls GET /ready until its status is `status`; the last reply.
std::optional<e2e::Reply> ReadyUntil(int status, std::chrono::seconds timeout = 30s) {
  auto deadline = Clock::now() + timeout;
  std::optional<e2e::Reply> reply;
  while (Clock::now() < deadline) {
    reply = GetReady();
    if (reply && reply->status == status) break;
    std::this_thread::sleep_for(100ms);
  }
  return reply;
}

// The postmaster of a cluster and every process it started.
std::vector<pid_t> ClusterProcesses(const e2e::PrivateCluster& cluster) {
  std::ifstream pid_file(cluster.dir() + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pid_file >> postmaster;
  std::vector<pid_t> processes{postmaster};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    pid_t parent = 0;
    // "pid (command) state ppid ..."
    if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %*c %d", &parent) == 1 &&
        parent == postmaster) {
      processes.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return processes;
}

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::PortIsFree()) << "something else listens on port 8080";
    ASSERT_FALSE(cluster_.url().empty());
    database_ = std::make_unique<e2e::TestDatabase>(cluster_.url());
    e2e::ServiceOptions options;
    options.env["DATABASE_URL"] = database_->url();
    options.env["JWT_KEY"] = "e2e-signing-key";
    options.env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(kMetricsPort);
    service_ = std::make_unique<e2e::Service>(std::move(options));
    ASSERT_TRUE(service_->running()) << service_->Stderr();
  }

  e2e::PrivateCluster cluster_;
  std::unique_ptr<e2e::TestDatabase> database_;
  std::unique_ptr<e2e::Service> service_;
};

TEST_F(Readiness, IsOkWhileTheDatabaseAnswersAndOnlyOnTheMetricsListener) {
  auto ready = GetReady();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ok");
  EXPECT_EQ(ReadySample(), "authsvc_ready 1");
  // The service's own port knows no such route, and its health route is what it was.
  EXPECT_EQ(e2e::Exchange(e2e::Request("GET", "/ready"))->status, 404);
  auto health = e2e::Exchange(e2e::Request("GET", "/api/v1/health"));
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  // Only GET.
  e2e::Client client(kMetricsPort);
  client.Send(e2e::Request("POST", "/ready"));
  EXPECT_EQ(client.ReadReply()->status, 405);
}

TEST_F(Readiness, FailsWhileTheDatabaseIsDownAndRecoversWithoutARestart) {
  ASSERT_EQ(ReadyUntil(200)->status, 200);
  ASSERT_TRUE(cluster_.Stop("immediate"));
  auto down = ReadyUntil(503);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "database not reachable");
  EXPECT_EQ(ReadySample(), "authsvc_ready 0");
  // The health route does not depend on the database.
  EXPECT_EQ(e2e::Exchange(e2e::Request("GET", "/api/v1/health"))->status, 200);

  ASSERT_TRUE(cluster_.Start());
  auto back = ReadyUntil(200);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(ReadySample(), "authsvc_ready 1");
  EXPECT_TRUE(service_->running());
}

// A database that stops answering, every process of it frozen: each check is answered 503 soon,
// the metrics never wait for a ping, and once the database answers again the service is ready.
TEST_F(Readiness, FailsWhenTheDatabaseDoesNotAnswerWithinASecond) {
  ASSERT_EQ(ReadyUntil(200)->status, 200);
  auto processes = ClusterProcesses(cluster_);
  ASSERT_GT(processes.size(), 1u);
  for (pid_t pid : processes) kill(pid, SIGSTOP);
  // Checks as a load balancer makes them, one after another; a scrape between each two.
  double slowest_check = 0, slowest_scrape = 0;
  std::string last_scrape;
  for (int check = 0; check < 4; ++check) {
    auto started = Clock::now();
    auto stalled = GetReady();
    slowest_check = std::max(slowest_check, Seconds(Clock::now() - started));
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->status, 503);
    EXPECT_EQ(stalled->body, "database did not answer in time");
    started = Clock::now();
    last_scrape = Scrape();
    slowest_scrape = std::max(slowest_scrape, Seconds(Clock::now() - started));
  }
  std::printf("database frozen: GET /ready answered within %.2f s, GET /metrics within %.3f s\n",
              slowest_check, slowest_scrape);
  // Both bounds far from the second that a wait for the ping would take (the figures themselves
  // are in the output above).
  EXPECT_LT(slowest_check, 2.0);
  EXPECT_LT(slowest_scrape, 0.5);
  EXPECT_EQ(Sample(last_scrape, "authsvc_ready"), "authsvc_ready 0");
  const std::string age = Sample(last_scrape, "authsvc_ready_ping_age_seconds");
  ASSERT_TRUE(age.starts_with("authsvc_ready_ping_age_seconds ")) << age;
  EXPECT_LT(std::stod(age.substr(age.find(' ') + 1)), 5.0);

  for (pid_t pid : processes) kill(pid, SIGCONT);
  auto back = ReadyUntil(200);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(ReadySample(), "authsvc_ready 1");
}

// A replica that would answer every registration, and every login of an account, 500 "key is
// invalid" is not ready, whatever its database says, and /ready says why; it starts as before,
// with the three records.
TEST_F(Readiness, FailsWithoutASigningKey) {
  const std::string credentials = service_->working_dir() + "/credentials";
  std::filesystem::create_directory(credentials);
  struct Case {
    const char* what;
    std::optional<std::string> key_file;  // the bytes of jwt-key in CREDENTIALS_DIRECTORY
  } cases[] = {{"no key anywhere", std::nullopt}, {"an empty key file", ""}};
  for (const Case& c : cases) {
    service_.reset();
    std::filesystem::remove(credentials + "/jwt-key");
    if (c.key_file) std::ofstream(credentials + "/jwt-key") << *c.key_file;
    e2e::ServiceOptions options;
    options.env["DATABASE_URL"] = database_->url();
    options.env["CREDENTIALS_DIRECTORY"] = credentials;
    options.env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(kMetricsPort);
    service_ = std::make_unique<e2e::Service>(std::move(options));
    ASSERT_TRUE(service_->running()) << c.what << ": " << service_->Stderr();

    auto ready = GetReady();
    ASSERT_TRUE(ready) << c.what;
    EXPECT_EQ(ready->status, 503) << c.what;
    EXPECT_EQ(ready->body, "no signing key") << c.what;
    EXPECT_EQ(ReadySample(), "authsvc_ready 0") << c.what;
    EXPECT_EQ(e2e::Records(service_->Stderr()),
              (std::vector<std::string>{"db connected", "Database migrated", "listening on :8080"}))
        << c.what;
    auto login =
        e2e::Exchange(e2e::Request("POST", "/user/login", R"({"Email":"a@x","Password":"p"})"));
    ASSERT_TRUE(login) << c.what;
    EXPECT_EQ(login->status, 401) << c.what;  // no such account: the lookup fails before signing
    auto registration = e2e::Exchange(
        e2e::Request("POST", "/user/register", R"({"Name":"A","Email":"a@x","Password":"p"})"));
    ASSERT_TRUE(registration) << c.what;
    EXPECT_EQ(registration->status, 500) << c.what;
    EXPECT_EQ(registration->body, "{\"error\":\"key is invalid\"}\n") << c.what;
  }
}

TEST_F(Readiness, FailsOnceTheServiceBeginsToStop) {
  // A registration whose body has not arrived yet keeps the drain going.
  e2e::Client registration;
  registration.Send(
      "POST /user/register HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n"
      "\r\n");
  auto interim = registration.ReadReply();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);

  service_->Signal(SIGTERM);
  auto stopping = ReadyUntil(503);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->status, 503);
  EXPECT_EQ(stopping->body, "stopping");
  registration.Send("0123456789");
  EXPECT_TRUE(registration.ReadReply());
  EXPECT_EQ(service_->WaitForExit(), -SIGTERM);
}

}  // namespace
