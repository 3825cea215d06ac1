// The database going away after start-up: requests fail with the connection failure, the process
// keeps serving, and requests succeed again once the database is back. The test runs a PostgreSQL
// cluster of its own, since stopping the shared one would disturb other tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/statement_log.hpp"

namespace {

using e2e::kLoggedIn;
using e2e::kLogin;
using e2e::kRegister;
using e2e::kRegistered;
using e2e::kSigningKey;

// A cluster started with scripts/pg.sh in a directory of its own, removed at the end.
class PrivateCluster {
 public:
  PrivateCluster() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "authsvc-e2e-cluster.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    url_ = PgScript("start");
  }
  ~PrivateCluster() {
    if (dir_.empty()) return;
    PgScript("stop");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // The connection URL; empty when the cluster did not start.
  const std::string& url() const { return url_; }
  // "127.0.0.1:PORT"
  std::string address() const {
    size_t at = url_.find('@') + 1;
    return url_.substr(at, url_.find('/', at) - at);
  }
  void Stop() { PgScript("stop"); }
  // The URL of the restarted cluster.
  std::string Start() { return PgScript("start"); }

 private:
  // Runs the script and returns the first line it printed.
  std::string PgScript(const std::string& command) {
    std::string line = std::string(AUTHSVC_SOURCE_DIR) + "/scripts/pg.sh " + command + " " + dir_;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[512];
    std::string out = fgets(buffer, sizeof buffer, pipe) != nullptr ? buffer : "";
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    }
    pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string dir_;
  std::string url_;
};

class DatabaseDown : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::PortIsFree()) << "something else listens on port 8080";
    ASSERT_NE(cluster_.url(), "") << "the private cluster did not start";
    e2e::ServiceOptions options;
    options.env["DATABASE_URL"] = cluster_.url();
    options.env["JWT_KEY"] = std::string(kSigningKey);
    service_ = std::make_unique<e2e::Service>(std::move(options));
    ASSERT_TRUE(service_->running()) << service_->Stderr();
  }

  PrivateCluster cluster_;
  std::unique_ptr<e2e::Service> service_;
};

TEST_F(DatabaseDown, RequestsFailWhileItIsStoppedAndSucceedOnceItIsBack) {
  const std::string ann = R"({"Email":"ann@example.com","Password":"pw"})";
  const std::string bob = R"({"Email":"bob@example.com","Password":"pw"})";
  auto registered = e2e::ExpectSuccess(kRegister, ann, {kRegistered, kSigningKey});
  ASSERT_TRUE(registered);
  // The pool now holds a connection that the stop breaks.
  ASSERT_TRUE(e2e::ExpectSuccess(kLogin, ann, {kLoggedIn, kSigningKey}));

  cluster_.Stop();
  const std::string error =
      "failed to connect to `user=postgres database=postgres`: " + cluster_.address() +
      " (127.0.0.1): dial error: Connection refused";
  const std::string envelope = R"({"error":")" + error + R"("})";
  e2e::ExpectFailure(kRegister, bob, 500, envelope);
  e2e::ExpectFailure(kLogin, ann, 401, envelope);
  e2e::ExpectFailure(kRegister, bob, 500, envelope);
  auto health = e2e::Exchange(e2e::Request("GET", "/api/v1/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  EXPECT_TRUE(service_->running());
  // Only the lookup reaches the statement log: the insert never got past its connection.
  EXPECT_EQ(
      e2e::ComparableLog(service_->Stdout()),
      e2e::HandlerErrorRecord(
          "DB->FirstByEmail(", error,
          R"(SELECT * FROM "users" WHERE email = 'ann@example.com' ORDER BY "users"."id" LIMIT 1)"));

  ASSERT_EQ(cluster_.Start(), cluster_.url()) << "the cluster came back elsewhere";
  EXPECT_EQ(e2e::ExpectSuccess(kLogin, ann, {kLoggedIn, kSigningKey}), registered);
  auto bob_id = e2e::ExpectSuccess(kRegister, bob, {kRegistered, kSigningKey});
  ASSERT_TRUE(bob_id);
  EXPECT_GT(*bob_id, *registered);
  EXPECT_EQ(e2e::Records(service_->Stderr()),
            (std::vector<std::string>{"db connected", "Database migrated", "listening on :8080"}));
}

}  // namespace
