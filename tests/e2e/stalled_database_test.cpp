// A database that holds a lock or stops answering: every request still gets its answer within the
// database timeout, clients that leave are let go at once with nothing stored for them, the health
// route is answered meanwhile, and the service serves again as soon as the database does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/mute_server.hpp"
#include "tests/e2e/harness/relay.hpp"
#include "tests/e2e/harness/table_lock.hpp"
#include "tests/e2e/harness/url.hpp"
#include "tests/e2e/harness/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 1s;
constexpr int kMetricsPort = 9464;
const std::string kTimedOut =
    "database: no answer within DATABASE_TIMEOUT (1s); the statement was given up";

// One sample of the service's metrics; nullopt when it cannot be read.
std::optional<double> Metric(const std::string& sample) {
  e2e::Client client(kMetricsPort);
  client.Send(e2e::Request("GET", "/metrics"));
  auto reply = client.ReadReply();
  if (!reply) return std::nullopt;
  const std::string line = "\n" + sample + " ";
  size_t at = reply->body.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(reply->body.substr(at + line.size()));
}

// A request's reply and how long it took.
struct Timed {
  std::optional<e2e::Reply> reply;
  Clock::duration took;
};

Timed TimedExchange(const std::string& request) {
  const auto start = Clock::now();
  auto reply = e2e::Exchange(request);
  return {std::move(reply), Clock::now() - start};
}

std::string Count(const e2e::TestDatabase& database, const std::string& where) {
  return database.Query("SELECT count(*) FROM users WHERE " + where)[0][0];
}

class StalledDatabase : public e2e::ServiceTest {
 protected:
  e2e::ServiceOptions Options() override {
    return e2e::WithEnv({{"DATABASE_TIMEOUT", database_timeout_},
                         {"METRICS_ADDR", "127.0.0.1:" + std::to_string(kMetricsPort)}});
  }
  std::string database_timeout_ = "1s";

  // Statements of the service that wait for a lock on this test's database.
  int WaitingForTheLock() {
    return std::stoi(database().Query(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
        database().name() + "'")[0][0]);
  }

  void Register(const std::string& email) {
    auto reply = e2e::Exchange(e2e::RegisterRequest("Ann", email, "pw"));
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
  }
};

TEST_F(StalledDatabase, ALockedTableGivesEveryRequestItsAnswerWithinTheTimeout) {
  ASSERT_NO_FATAL_FAILURE(Register("ann@example.com"));
  e2e::TableLock lock(database().url());
  ASSERT_TRUE(lock.locked());

  Timed login = TimedExchange(e2e::LoginRequest("ann@example.com", "pw"));
  ASSERT_TRUE(login.reply);
  EXPECT_EQ(login.reply->status, 401);
  EXPECT_EQ(e2e::ErrorText(*login.reply), kTimedOut);
  EXPECT_LT(login.took, kTimeout + 1s);

  Timed registration = TimedExchange(e2e::RegisterRequest("Bob", "bob@example.com", "pw"));
  ASSERT_TRUE(registration.reply);
  EXPECT_EQ(registration.reply->status, 500);
  EXPECT_EQ(e2e::ErrorText(*registration.reply), kTimedOut);
  EXPECT_EQ(registration.reply->Get("Set-Cookie"), "");
  EXPECT_LT(registration.took, kTimeout + 1s);

  e2e::Client health;
  EXPECT_TRUE(e2e::AnswersHealth(health));
  // The statements given up were cancelled on the server, not left waiting behind the lock.
  EXPECT_TRUE(e2e::Eventually([&] { return WaitingForTheLock() == 0; }));
  EXPECT_EQ(Metric("authsvc_db_statements_given_up_total"), 2);

  ASSERT_TRUE(lock.Release());
  EXPECT_EQ(Count(database(), "email = 'bob@example.com'"), "0");
  auto again = e2e::Exchange(e2e::LoginRequest("ann@example.com", "pw"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
}

// Statements that wait far longer than the test: only their clients' departure can end them.
class StalledDatabaseWithoutTimeout : public StalledDatabase {
 protected:
  StalledDatabaseWithoutTimeout() { database_timeout_ = "10m"; }
};

TEST_F(StalledDatabaseWithoutTimeout, ClientsThatLeaveAreLetGoAtOnceAndNothingIsStoredForThem) {
  ASSERT_NO_FATAL_FAILURE(Register("ann@example.com"));
  e2e::TableLock lock(database().url());
  ASSERT_TRUE(lock.locked());
  constexpr int kClients = 4;  // the database threads of a small machine: each statement starts
  {
    std::vector<std::unique_ptr<e2e::Client>> leaving;
    for (int i = 0; i < kClients; ++i) {
      leaving.push_back(std::make_unique<e2e::Client>());
      leaving.back()->Send(
          i % 2 == 0
              ? e2e::RegisterRequest("Gone", "gone" + std::to_string(i) + "@example.com", "pw")
              : e2e::LoginRequest("ann@example.com", "pw"));
    }
    ASSERT_TRUE(e2e::Eventually([&] { return WaitingForTheLock() == kClients; }))
        << "the statements never reached the lock";
  }  // every client closes its connection
  EXPECT_TRUE(e2e::Eventually([] { return Metric("authsvc_http_connections_open") == 0; }, 1s))
      << "connections of departed clients stay open";
  EXPECT_EQ(Metric("authsvc_requests_abandoned_total"), kClients);
  // Their statements are cancelled while the lock is still held.
  EXPECT_TRUE(e2e::Eventually([&] { return WaitingForTheLock() == 0; }));

  e2e::Client health;
  EXPECT_TRUE(e2e::AnswersHealth(health));
  ASSERT_TRUE(lock.Release());
  EXPECT_EQ(Count(database(), "email LIKE 'gone%'"), "0");
}

// More requests than database threads: those that cannot start in time are refused with 503, the
// rest time out; none waits past the timeout.
TEST_F(StalledDatabase, ACrowdBehindALockIsAnsweredWithinTheTimeout) {
  ASSERT_NO_FATAL_FAILURE(Register("ann@example.com"));
  e2e::TableLock lock(database().url());
  ASSERT_TRUE(lock.locked());
  constexpr int kCrowd = 16;
  std::vector<Timed> replies(kCrowd);
  {
    std::vector<std::jthread> crowd;
    for (int i = 0; i < kCrowd; ++i) {
      crowd.emplace_back(
          [&, i] { replies[i] = TimedExchange(e2e::LoginRequest("ann@example.com", "pw")); });
    }
  }
  int refused = 0;
  for (const Timed& timed : replies) {
    ASSERT_TRUE(timed.reply);
    EXPECT_LT(timed.took, kTimeout + 1s);
    if (timed.reply->status == 503) {
      ++refused;
      EXPECT_EQ(e2e::ErrorText(*timed.reply), "server busy");
      EXPECT_EQ(timed.reply->Get("Retry-After"), "1");
    } else {
      EXPECT_EQ(timed.reply->status, 401);
      EXPECT_EQ(e2e::ErrorText(*timed.reply), kTimedOut);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(Metric("authsvc_requests_shed_total{reason=\"database\"}"), 0);
  ASSERT_TRUE(lock.Release());
}

// A database host that stops answering altogether, behind a relay the test freezes.
class SilentDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::PortIsFree()) << "something else listens on port 8080";
    relay_ = std::make_unique<e2e::Relay>(e2e::UrlPort(database_.url()));
    service_ = std::make_unique<e2e::Service>(
        e2e::WithEnv({{"DATABASE_URL", e2e::WithPort(database_.url(), relay_->port())},
                      {"JWT_KEY", std::string(e2e::kSigningKey)},
                      {"DATABASE_TIMEOUT", "1s"}}));
    ASSERT_TRUE(service_->running()) << service_->Stderr();
  }

  e2e::TestDatabase database_;
  std::unique_ptr<e2e::Relay> relay_;
  std::unique_ptr<e2e::Service> service_;
};

TEST_F(SilentDatabase, RequestsEndWithinTheTimeoutAndTheServiceRecoversWithTheDatabase) {
  ASSERT_EQ(e2e::Exchange(e2e::RegisterRequest("Ann", "ann@example.com", "pw"))->status, 200);
  relay_->Freeze();

  // A statement sent on a pooled connection gets no answer (401 or 500 naming the timeout); one
  // that needed a new connection never started (503).
  Timed login = TimedExchange(e2e::LoginRequest("ann@example.com", "pw"));
  ASSERT_TRUE(login.reply);
  EXPECT_TRUE(login.reply->status == 401 || login.reply->status == 503) << login.reply->body;
  EXPECT_LT(login.took, kTimeout + 1s);
  Timed registration = TimedExchange(e2e::RegisterRequest("Bob", "bob@example.com", "pw"));
  ASSERT_TRUE(registration.reply);
  EXPECT_TRUE(registration.reply->status == 500 || registration.reply->status == 503)
      << registration.reply->body;
  EXPECT_LT(registration.took, kTimeout + 1s);
  e2e::Client health;
  EXPECT_TRUE(e2e::AnswersHealth(health));

  relay_->Thaw();
  EXPECT_TRUE(e2e::Eventually([] {
    auto reply = e2e::Exchange(e2e::LoginRequest("ann@example.com", "pw"));
    return reply && reply->status == 200;
  })) << "logins did not come back with the database";
  EXPECT_EQ(Count(database_, "email = 'bob@example.com'"), "0");
  EXPECT_TRUE(service_->running());
}

TEST(SilentDatabaseAtStart, AStartAgainstAServerThatNeverAnswersEndsWithExitStatusOne) {
  ASSERT_TRUE(e2e::PortIsFree()) << "something else listens on port 8080";
  e2e::MuteServer mute;
  e2e::ServiceOptions options =
      e2e::WithEnv({{"DATABASE_URL", mute.Url()}, {"JWT_KEY", std::string(e2e::kSigningKey)}});
  options.wait_until_listening = false;
  e2e::Service service(std::move(options));
  EXPECT_EQ(service.WaitForExit(60s), 1);
  auto records = e2e::Records(service.Stderr());
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().starts_with("Failed to connect to database:")) << records.back();
  EXPECT_NE(records.back().find("timeout expired"), std::string::npos) << records.back();
}

// With several hosts in the URL, one that accepts connections and never answers (a host cut off
// behind a proxy, or one whose server hangs) costs each new connection connect_timeout and no more:
// the next host in the list serves it.
TEST(SilentDatabaseAtStart, AHostThatNeverAnswersHandsOverToTheNextHostInTheList) {
  ASSERT_TRUE(e2e::PortIsFree()) << "something else listens on port 8080";
  e2e::MuteServer mute;
  e2e::TestDatabase database;
  std::string url = database.url() + "?connect_timeout=2";
  url.insert(url.find('@') + 1, "127.0.0.1:" + std::to_string(mute.port()) + ",");
  e2e::Service service(
      e2e::WithEnv({{"DATABASE_URL", url}, {"JWT_KEY", std::string(e2e::kSigningKey)}}));
  ASSERT_TRUE(service.running()) << service.Stderr();
  EXPECT_TRUE(mute.Connected()) << "the silent host was not tried first";

  const Timed registration = TimedExchange(e2e::RegisterRequest("Ann", "ann@example.com", "pw"));
  ASSERT_TRUE(registration.reply);
  EXPECT_EQ(registration.reply->status, 200) << registration.reply->body;
  EXPECT_LT(registration.took, 5s);
  EXPECT_EQ(Count(database, "email = 'ann@example.com'"), "1");
}

// Without a connect_timeout in the URL, the service's own is well under DATABASE_TIMEOUT: once the
// connections it holds are gone (a database restart, say), a request's new connection gets past
// the silent first host to the next one in time. With a default as long as DATABASE_TIMEOUT, no
// request ever got past the silent host again.
TEST(SilentDatabaseAtStart, ASilentFirstHostLeavesARequestTimeForTheNextByDefault) {
  ASSERT_TRUE(e2e::PortIsFree()) << "something else listens on port 8080";
  e2e::MuteServer mute;
  e2e::TestDatabase database;
  std::string url = database.url();
  url.insert(url.find('@') + 1, "127.0.0.1:" + std::to_string(mute.port()) + ",");
  const auto started = Clock::now();
  e2e::Service service(
      e2e::WithEnv({{"DATABASE_URL", url}, {"JWT_KEY", std::string(e2e::kSigningKey)}}));
  ASSERT_TRUE(service.running()) << service.Stderr();
  EXPECT_LT(Clock::now() - started, 5s) << "the start waited on the silent host";
  ASSERT_EQ(TimedExchange(e2e::RegisterRequest("Ann", "ann@example.com", "pw")).reply->status, 200);

  // Every connection the service holds is closed by the server.
  database.Query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()");
  for (int i = 0; i < 3; ++i) {
    const Timed login = TimedExchange(e2e::LoginRequest("ann@example.com", "pw"));
    ASSERT_TRUE(login.reply);
    EXPECT_EQ(login.reply->status, 200) << login.reply->body;
    EXPECT_LT(login.took, 5s);
  }
}

}  // namespace
