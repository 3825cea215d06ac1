// The database going away after start-up: requests fail with the connection failure, the process
// keeps serving, and requests succeed again once the database is back. The test runs a PostgreSQL
// cluster of its own, since stopping the shared one would disturb other tests.
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/cluster.hpp"
#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/statement_log.hpp"

namespace {

using e2e::kLoggedIn;
using e2e::kLogin;
using e2e::kRegister;
using e2e::kRegistered;
using e2e::kSigningKey;

// "127.0.0.1:PORT" of a connection URL.
std::string Address(const std::string& url) {
  size_t at = url.find('@') + 1;
  return url.substr(at, url.find('/', at) - at);
}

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

  e2e::PrivateCluster cluster_;
  std::unique_ptr<e2e::Service> service_;
};

TEST_F(DatabaseDown, RequestsFailWhileItIsStoppedAndSucceedOnceItIsBack) {
  const std::string ann = R"({"Email":"ann@example.com","Password":"pw"})";
  const std::string bob = R"({"Email":"bob@example.com","Password":"pw"})";
  auto registered = e2e::ExpectSuccess(kRegister, ann, {kRegistered, kSigningKey});
  ASSERT_TRUE(registered);
  // The pool now holds a connection that the stop breaks.
  ASSERT_TRUE(e2e::ExpectSuccess(kLogin, ann, {kLoggedIn, kSigningKey}));

  ASSERT_TRUE(cluster_.Stop("fast"));
  const std::string error =
      "failed to connect to `user=postgres database=postgres`: " + Address(cluster_.url()) +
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
          "DB->FindUserByEmail(", error,
          R"(SELECT * FROM "users" WHERE email = 'ann@example.com' ORDER BY "users"."id" LIMIT 1)"));

  ASSERT_TRUE(cluster_.Start()) << "the cluster did not come back at its address";
  EXPECT_EQ(e2e::ExpectSuccess(kLogin, ann, {kLoggedIn, kSigningKey}), registered);
  auto bob_id = e2e::ExpectSuccess(kRegister, bob, {kRegistered, kSigningKey});
  ASSERT_TRUE(bob_id);
  EXPECT_GT(*bob_id, *registered);
  EXPECT_EQ(e2e::Records(service_->Stderr()),
            (std::vector<std::string>{"db connected", "Database migrated", "listening on :8080"}));
}

}  // namespace
