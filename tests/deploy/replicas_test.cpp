// Three replicas of the built service behind HAProxy, on PostgreSQL through PgBouncer in
// transaction pooling, configured by the files in deploy/, under a steady load of registrations
// and logins: every replica serves a share, their tokens agree, a rolling restart costs no request,
// a killed replica costs at most the requests in flight on it, and every answered registration is
// stored once and can log in. The cases run in this order on one deployment; the storage check
// covers the requests of the cases before it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/deploy/deployment.hpp"
#include "tests/deploy/load.hpp"
#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/wait.hpp"

namespace {

using namespace std::chrono_literals;
using deploy::Clock;
using deploy::Deployment;
using deploy::Exchange;
using deploy::Load;
using deploy::LoggedRequest;
using deploy::RequestId;

constexpr int kClients = 4;
constexpr std::time_t kDay = 24 * 60 * 60;
constexpr int kVictim = 2;  // the replica killed with SIGKILL
constexpr int kKillRounds = 5;

using RequestLog = std::map<std::string, LoggedRequest>;

// One line of the connections table: PostgreSQL connections opened during a phase.
struct Phase {
  std::string name;
  std::size_t requests = 0;
  int pooled = -1;  // replicas through PgBouncer
  int direct = -1;  // replicas straight to PostgreSQL
};

std::string Describe(const Exchange& exchange, const RequestLog& log) {
  std::string text = std::string(deploy::KindName(exchange.kind)) + " " + exchange.email + " (" +
                     RequestId(exchange.id) + "): ";
  text += exchange.status == 0 ? "no reply" : std::to_string(exchange.status);
  // The body's first line: HAProxy's own error pages run over several.
  if (exchange.reply && exchange.status != 200) {
    text += " " + exchange.reply->body.substr(0, exchange.reply->body.find('\n'));
  }
  auto logged = log.find(RequestId(exchange.id));
  if (logged == log.end()) return text + "; not in HAProxy's log";
  const LoggedRequest& entry = logged->second;
  return text + "; HAProxy: " + entry.server + " " + std::to_string(entry.status) + " " +
         entry.termination + ", retries " + (entry.redispatched ? "+" : "") +
         std::to_string(entry.retries);
}

// The token of a success reply's cookie (HAProxy hands on header names in lower case).
std::optional<std::string> Token(const e2e::Reply& reply) {
  constexpr std::string_view kPrefix = "token=";
  for (const auto& [name, value] : reply.headers) {
    if (name.size() != 10 || strncasecmp(name.c_str(), "set-cookie", 10) != 0) continue;
    if (!value.starts_with(kPrefix)) continue;
    return value.substr(kPrefix.size(), value.find(';') - kPrefix.size());
  }
  return std::nullopt;
}

// The claims of a success reply's token, checked: it verifies with the shared key and expires a
// day after the request.
std::optional<e2e::Claims> CheckedClaims(const Exchange& exchange) {
  auto token = Token(*exchange.reply);
  if (!token) {
    ADD_FAILURE() << "no token cookie in " << exchange.reply->raw;
    return std::nullopt;
  }
  auto claims = e2e::VerifyToken(*token, Deployment::kSigningKey);
  if (!claims) return std::nullopt;
  EXPECT_GE(claims->exp, exchange.sent_at + kDay) << *token;
  EXPECT_LE(claims->exp, exchange.answered_at + kDay) << *token;
  return claims;
}

class ReplicasTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    deployment_ = std::make_unique<Deployment>();
    if (!deployment_->ok()) return;
    // All at once against the empty database, through PgBouncer: their migrations may collide,
    // and each must start all the same.
    if (!deployment_->StartReplicas(deployment_->PooledUrl())) {
      start_failure_ = "the replicas started together did not all get to listen";
      return;
    }
    int collided = 0;
    for (int n = 1; n <= Deployment::kReplicas; ++n) {
      if (deployment_->ReplicaStderr(n).find("checked the table again") != std::string::npos) {
        ++collided;
      }
      if (!deployment_->WaitForServerState(n, "UP")) {
        start_failure_ = Deployment::ServerName(n) + ": HAProxy never saw it up";
        return;
      }
    }
    std::printf(
        "three replicas started together on an empty database: all listening, %d of them "
        "met another's migration and checked the table again\n",
        collided);
    // Counted from the cluster's start, so PgBouncer's first server connection is included.
    phases_.push_back({"start three replicas", 0, deployment_->ServerConnections()});
  }

  static void TearDownTestSuite() {
    std::printf("\nPostgreSQL server connections opened (from its log, log_connections=on):\n");
    std::printf("%-28s %9s %14s %20s\n", "phase", "requests", "via PgBouncer",
                "straight to server");
    for (const Phase& phase : phases_) {
      auto figure = [](int value) { return value < 0 ? std::string("-") : std::to_string(value); };
      std::printf("%-28s %9zu %14s %20s\n", phase.name.c_str(), phase.requests,
                  figure(phase.pooled).c_str(), figure(phase.direct).c_str());
    }
    deployment_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(deployment_->ok()) << deployment_->failure();
    ASSERT_EQ(start_failure_, "") << deployment_->Diagnostics();
  }

  void TearDown() override {
    if (HasFailure() && deployment_->ok()) std::printf("%s\n", deployment_->Diagnostics().c_str());
  }

  // HAProxy's log entries by request id, once it has logged every one of `exchanges` (it writes
  // an entry after the reply has gone, so the last few may still be on their way).
  static RequestLog LogOf(const std::vector<Exchange>& exchanges) {
    RequestLog log;
    for (int attempt = 0; attempt < 100; ++attempt) {
      for (LoggedRequest& entry : deployment_->RequestLog()) log[entry.request_id] = entry;
      bool complete = std::all_of(exchanges.begin(), exchanges.end(),
                                  [&](const Exchange& e) { return log.contains(RequestId(e.id)); });
      if (complete) break;
      std::this_thread::sleep_for(50ms);
    }
    return log;
  }

  // Runs `during` under a load of kClients clients that starts before it and goes on a little
  // after it; the load's exchanges, also kept for the storage check.
  static std::vector<Exchange> UnderLoad(
      const std::string& tag, const std::function<void(Load&)>& during,
      deploy::Connections connections = deploy::Connections::kOnePerRequest) {
    Load load(tag, kClients, connections);
    EXPECT_TRUE(load.WaitForMore(kClients * 2)) << "the load did not start";
    during(load);
    EXPECT_TRUE(load.WaitForMore(kClients * 2)) << "the load stopped";
    load.Stop();
    std::vector<Exchange> finished = load.Finished();
    exchanges_.insert(exchanges_.end(), finished.begin(), finished.end());
    return finished;
  }

  // Restarts the replicas one after another with SIGTERM, each in again once HAProxy sees it up.
  static void RollingRestart(Load& load, const std::string& url) {
    for (int n = 1; n <= Deployment::kReplicas; ++n) {
      EXPECT_EQ(deployment_->StopReplica(n, SIGTERM, 20s), -SIGTERM)
          << Deployment::ServerName(n) << " did not end by its SIGTERM within 20 s";
      EXPECT_TRUE(deployment_->StartReplica(n, url)) << Deployment::ServerName(n);
      EXPECT_TRUE(deployment_->WaitForServerState(n, "UP")) << Deployment::ServerName(n);
      EXPECT_TRUE(load.WaitForMore(kClients)) << "no requests after " << Deployment::ServerName(n);
    }
  }

  static std::vector<std::string> Failures(const std::vector<Exchange>& exchanges,
                                           const RequestLog& log) {
    std::vector<std::string> failures;
    for (const Exchange& exchange : exchanges) {
      if (exchange.status != 200) failures.push_back(Describe(exchange, log));
    }
    return failures;
  }

  static void KillUnderLoad(const std::string& tag, deploy::Connections connections);

  static std::unique_ptr<Deployment> deployment_;
  static std::string start_failure_;
  static std::vector<Exchange> exchanges_;
  static std::vector<Phase> phases_;
};

std::unique_ptr<Deployment> ReplicasTest::deployment_;
std::string ReplicasTest::start_failure_;
std::vector<Exchange> ReplicasTest::exchanges_;
std::vector<Phase> ReplicasTest::phases_;

// Kills replica kVictim with SIGKILL under a load of clients that connect as `connections` says,
// and starts it again. Only requests in flight on it may fail, registrations only (logins are
// retried on another replica), and each with an answer from HAProxy and a line in its log.
void ReplicasTest::KillUnderLoad(const std::string& tag, deploy::Connections connections) {
  const std::string victim = Deployment::ServerName(kVictim);
  int before = deployment_->ServerConnections();
  // A killed process takes a moment to die, and until its descriptors close its listening socket
  // still completes connections: requests sent meanwhile (ids after the kill up to its end) are in
  // flight on it too.
  std::set<std::uint64_t> in_flight;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent_while_dying;
  auto exchanges = UnderLoad(
      tag,
      [&](Load& load) {
        for (int round = 0; round < kKillRounds; ++round) {
          std::uint64_t sent_before_kill = 0;
          in_flight.merge(load.InFlightDuring([&] {
            deployment_->SignalReplica(kVictim, SIGKILL);
            sent_before_kill = deploy::LastRequestNumber();
          }));
          EXPECT_EQ(deployment_->StopReplica(kVictim, SIGKILL, 10s), -SIGKILL);
          sent_while_dying.emplace_back(sent_before_kill, deploy::LastRequestNumber());
          EXPECT_TRUE(deployment_->WaitForServerState(kVictim, "DOWN"));
          EXPECT_TRUE(load.WaitForMore(kClients * 3))
              << "the other replicas did not carry the load";
          EXPECT_TRUE(deployment_->StartReplica(kVictim, deployment_->PooledUrl()));
          EXPECT_TRUE(deployment_->WaitForServerState(kVictim, "UP"));
          EXPECT_TRUE(load.WaitForMore(kClients * 2)) << "no requests after the restart";
        }
      },
      connections);
  phases_.push_back({connections == deploy::Connections::kKeptAlive ? "kill -9, keep-alive clients"
                                                                    : "kill -9 and start again",
                     exchanges.size(), deployment_->ServerConnections() - before});
  RequestLog log = LogOf(exchanges);
  auto sent_while_it_died = [&](std::uint64_t id) {
    return std::any_of(sent_while_dying.begin(), sent_while_dying.end(),
                       [id](const auto& range) { return id > range.first && id <= range.second; });
  };
  auto exposed = [&](std::uint64_t id) { return in_flight.contains(id) || sent_while_it_died(id); };
  std::size_t failed = 0;
  std::size_t lost = 0;  // no answer at all
  for (const Exchange& exchange : exchanges) {
    if (exchange.status == 200) continue;
    ++failed;
    if (exchange.status == 0) ++lost;
    EXPECT_TRUE(exposed(exchange.id))
        << "failed without being in flight while the replica died: " << Describe(exchange, log);
    // A login has no effects: HAProxy retries it on another replica.
    EXPECT_EQ(exchange.kind, Exchange::Kind::Register) << Describe(exchange, log);
    // A registration may have been stored: HAProxy answers it and logs it, it does not retry it.
    EXPECT_NE(exchange.status, 0) << "no answer: " << Describe(exchange, log);
    auto logged = log.find(RequestId(exchange.id));
    ASSERT_NE(logged, log.end()) << "not in HAProxy's log: " << Describe(exchange, log);
    EXPECT_EQ(logged->second.server, victim) << Describe(exchange, log);
  }
  std::uint64_t dying = 0;
  for (const auto& [first, last] : sent_while_dying) dying += last - first;
  std::size_t retried = 0;  // answered 200 after HAProxy tried another replica
  for (const Exchange& exchange : exchanges) {
    auto logged = log.find(RequestId(exchange.id));
    if (exchange.status == 200 && logged != log.end() && logged->second.retries > 0) ++retried;
  }
  std::printf(
      "kill -9 of %s, %d times (%s): %zu requests; in flight at the kills: %zu (on any replica), "
      "sent while it died: %llu; answered 200 after a retry: %zu; failed: %zu, of them without an "
      "answer: %zu\n",
      victim.c_str(), kKillRounds, tag.c_str(), exchanges.size(), in_flight.size(),
      static_cast<unsigned long long>(dying), retried, failed, lost);
  for (const Exchange& exchange : exchanges) {
    if (exchange.status == 200) continue;
    std::printf("  failed (%s): %s\n",
                in_flight.contains(exchange.id) ? "in flight at the kill" : "sent while it died",
                Describe(exchange, log).c_str());
  }
}

TEST_F(ReplicasTest, EveryReplicaServesAShareAndTheirTokensAgree) {
  int before = deployment_->ServerConnections();
  auto exchanges = UnderLoad("steady", [](Load& load) { EXPECT_TRUE(load.WaitForMore(60)); });
  phases_.push_back({"steady load", exchanges.size(), deployment_->ServerConnections() - before});
  RequestLog log = LogOf(exchanges);
  EXPECT_EQ(Failures(exchanges, log), std::vector<std::string>{});

  std::map<std::string, int> served;                        // 200 answers per replica
  std::map<std::string, std::set<std::uint64_t>> accounts;  // the user ids each email's tokens name
  std::map<std::string, std::set<std::string>> servers;     // the replicas that answered an email
  for (const Exchange& exchange : exchanges) {
    auto logged = log.find(RequestId(exchange.id));
    ASSERT_NE(logged, log.end()) << Describe(exchange, log);
    if (exchange.status != 200) continue;
    ++served[logged->second.server];
    auto claims = CheckedClaims(exchange);
    if (!claims) continue;
    accounts[exchange.email].insert(claims->user_id);
    servers[exchange.email].insert(logged->second.server);
  }
  std::printf("steady load: %zu requests;", exchanges.size());
  for (int n = 1; n <= Deployment::kReplicas; ++n) {
    const std::string name = Deployment::ServerName(n);
    std::printf(" %s served %d;", name.c_str(), served[name]);
    EXPECT_GE(served[name] * 10, static_cast<int>(exchanges.size())) << name << " served little";
  }
  std::printf("\n");
  // A registration's token and the login's, often from different replicas, name the same account.
  int across = 0;
  for (const auto& [email, ids] : accounts) {
    EXPECT_EQ(ids.size(), 1u) << email;
    if (servers[email].size() > 1) ++across;
  }
  EXPECT_GT(across, 0) << "no account was registered on one replica and logged in on another";
}

TEST_F(ReplicasTest, ARollingRestartFailsNoRequest) {
  int before = deployment_->ServerConnections();
  auto exchanges =
      UnderLoad("rolling", [](Load& load) { RollingRestart(load, deployment_->PooledUrl()); });
  phases_.push_back(
      {"rolling restart", exchanges.size(), deployment_->ServerConnections() - before});
  RequestLog log = LogOf(exchanges);
  auto failures = Failures(exchanges, log);
  auto retried = std::count_if(exchanges.begin(), exchanges.end(), [&](const Exchange& exchange) {
    auto logged = log.find(RequestId(exchange.id));
    return logged != log.end() && logged->second.retries > 0;
  });
  std::printf("rolling restart: %zu requests, %zu failed, %td of them retried by HAProxy\n",
              exchanges.size(), failures.size(), retried);
  EXPECT_EQ(failures, std::vector<std::string>{})
      << "A request failed while its replica was stopping; HAProxy's view of it is above.";
}

TEST_F(ReplicasTest, AKilledReplicaFailsOnlyRegistrationsInFlightOnIt) {
  KillUnderLoad("kill", deploy::Connections::kOnePerRequest);
}

TEST_F(ReplicasTest, AKilledReplicaFailsOnlyRegistrationsInFlightOnItForKeepAliveClients) {
  KillUnderLoad("kill-keepalive", deploy::Connections::kKeptAlive);
}

TEST_F(ReplicasTest, ADatabaseRestartOfOneSecondCostsAboutThatMuchThroughPgBouncer) {
  // PgBouncer's admin console works as deploy/pgbouncer.ini and deploy/userlist.txt set it up.
  auto pools = deployment_->PgBouncerAdmin("SHOW POOLS");
  ASSERT_TRUE(pools) << deployment_->Diagnostics();
  EXPECT_TRUE(std::any_of(pools->begin(), pools->end(), [](const auto& row) {
    return row.size() > 1 && row[1] == "authsvc";
  })) << "no pool for the role authsvc";

  Clock::time_point stopping, started, back;
  auto exchanges = UnderLoad("db-restart", [&](Load& load) {
    stopping = Clock::now();
    EXPECT_TRUE(deployment_->RestartDatabase(1s)) << "PostgreSQL did not come back";
    started = Clock::now();
    // Every replica failed its readiness checks meanwhile; each is back once they pass again.
    for (int n = 1; n <= Deployment::kReplicas; ++n) {
      EXPECT_TRUE(deployment_->WaitForServerState(n, "UP")) << Deployment::ServerName(n);
    }
    back = Clock::now();
    EXPECT_TRUE(load.WaitForMore(kClients * 4)) << "no requests after the restart";
  });
  // The requests that failed, and the span from the first one's sending to the last one's answer.
  std::size_t failed = 0;
  std::map<int, int> failures_by_status;
  Clock::time_point first_failure = Clock::time_point::max(), last_failure{};
  for (const Exchange& exchange : exchanges) {
    if (exchange.status == 200) continue;
    ++failed;
    ++failures_by_status[exchange.status];
    first_failure = std::min(first_failure, exchange.sent);
    last_failure = std::max(last_failure, exchange.answered);
  }
  const double failing =
      failed == 0 ? 0 : std::chrono::duration<double>(last_failure - first_failure).count();
  std::string statuses;
  for (const auto& [status, count] : failures_by_status) {
    statuses += " " + std::to_string(count) + " x " + std::to_string(status);
  }
  const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
  std::printf(
      "PostgreSQL down for %.1f s (stop to start) under %d clients through PgBouncer, every "
      "replica in HAProxy again %.1f s after the start: %zu requests, %zu failed (%s ), failures "
      "over %.1f s\n",
      seconds(started - stopping), kClients, seconds(back - started), exchanges.size(), failed,
      statuses.c_str(), failing);
  // Served again afterwards: the last requests of every client succeeded.
  std::size_t tail_failures = 0;
  for (std::size_t i = exchanges.size() > kClients * 2 ? exchanges.size() - kClients * 2 : 0;
       i < exchanges.size(); ++i) {
    if (exchanges[i].status != 200) ++tail_failures;
  }
  EXPECT_EQ(tail_failures, 0u) << "requests still fail after the restart";
}

TEST_F(ReplicasTest, EveryAnsweredRegistrationIsStoredOnceAndLogsIn) {
  ASSERT_FALSE(exchanges_.empty()) << "run with the cases before this one";
  struct Stored {
    std::uint64_t id = 0;
    int copies = 0;
  };
  std::map<std::string, Stored> stored;
  for (const auto& row :
       deployment_->database().Query("SELECT email, min(id), count(*) FROM users GROUP BY email")) {
    stored[row[0]] = {std::stoull(row[1]), std::stoi(row[2])};
  }
  RequestLog log = LogOf(exchanges_);
  std::map<std::string, const Exchange*> registered;  // answered 200
  std::set<std::string> logged_in;
  int failed_but_stored = 0;
  for (const Exchange& exchange : exchanges_) {
    bool is_registration = exchange.kind == Exchange::Kind::Register;
    if (exchange.status != 200) {
      if (is_registration && stored.contains(exchange.email)) ++failed_but_stored;
      continue;
    }
    auto account = stored.find(exchange.email);
    ASSERT_NE(account, stored.end()) << "answered 200 but not stored: " << Describe(exchange, log);
    auto claims = CheckedClaims(exchange);
    EXPECT_TRUE(claims && claims->user_id == account->second.id) << Describe(exchange, log);
    if (is_registration) {
      EXPECT_EQ(account->second.copies, 1) << "stored more than once: " << exchange.email;
      registered[exchange.email] = &exchange;
    } else {
      logged_in.insert(exchange.email);
    }
  }
  // Accounts whose login the load did not get to, or lost, log in now.
  int late_logins = 0;
  for (const auto& [email, exchange] : registered) {
    if (logged_in.contains(email)) continue;
    ++late_logins;
    e2e::Client client;
    client.Send(e2e::LoginRequest(email, exchange->password));
    auto reply = client.ReadReply(false, 45s);
    ASSERT_TRUE(reply) << "no reply to the login of " << email;
    EXPECT_EQ(reply->status, 200) << email << ": " << reply->body;
    auto token = Token(*reply);
    auto claims = token ? e2e::VerifyToken(*token, Deployment::kSigningKey) : std::nullopt;
    EXPECT_TRUE(claims && claims->user_id == stored[email].id) << email << ": " << reply->raw;
  }
  std::printf(
      "storage: %zu registrations answered 200, all stored once; %d logged in after the load; "
      "%d registrations that failed at the client were stored all the same\n",
      registered.size(), late_logins, failed_but_stored);
}

// A replica whose database stops answering (a relay in front of PgBouncer, frozen) fails its
// readiness check, and HAProxy takes it out: every request sent after that is served by the
// others. It comes back once its database answers again.
TEST_F(ReplicasTest, AReplicaWhoseDatabaseStopsAnsweringLeavesTheRotationUntilItAnswersAgain) {
  auto relay = deployment_->RelayToPgBouncer();
  const std::string victim = Deployment::ServerName(kVictim);
  ASSERT_EQ(deployment_->StopReplica(kVictim, SIGTERM, 20s), -SIGTERM);
  ASSERT_TRUE(deployment_->StartReplica(kVictim, deployment_->PooledUrlThrough(*relay)));
  ASSERT_TRUE(deployment_->WaitForServerState(kVictim, "UP"));
  Clock::time_point frozen, out, thawed, back;
  auto exchanges = UnderLoad("database-lost", [&](Load& load) {
    frozen = Clock::now();
    relay->Freeze();
    EXPECT_TRUE(deployment_->WaitForServerState(kVictim, "DOWN"));
    out = Clock::now();
    EXPECT_TRUE(load.WaitForMore(kClients * 4)) << "the other replicas did not carry the load";
    thawed = Clock::now();
    relay->Thaw();
    EXPECT_TRUE(deployment_->WaitForServerState(kVictim, "UP"));
    back = Clock::now();
    EXPECT_TRUE(load.WaitForMore(kClients * 2)) << "no requests after it came back";
  });
  RequestLog log = LogOf(exchanges);
  std::size_t failed = 0, on_victim_while_out = 0;
  for (const Exchange& exchange : exchanges) {
    auto logged = log.find(RequestId(exchange.id));
    const bool while_out = exchange.sent > out && exchange.answered < thawed;
    if (while_out && logged != log.end() && logged->second.server == victim) ++on_victim_while_out;
    if (exchange.status == 200) continue;
    ++failed;
    // Only what the replica had taken before HAProxy took it out may fail (waiting on the frozen
    // database until DATABASE_TIMEOUT).
    EXPECT_LT(exchange.sent, out) << "failed after the replica was out: "
                                  << Describe(exchange, log);
  }
  EXPECT_EQ(on_victim_while_out, 0u) << "HAProxy sent requests to the replica without a database";
  const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
  std::printf(
      "%s's database frozen: out of the rotation %.1f s later, back %.1f s after the thaw; %zu "
      "requests, %zu failed (taken before it was out)\n",
      victim.c_str(), seconds(out - frozen), seconds(back - thawed), exchanges.size(), failed);
  for (const Exchange& exchange : exchanges) {
    if (exchange.status != 200) std::printf("  failed: %s\n", Describe(exchange, log).c_str());
  }
  // The replica goes back to PgBouncer itself for the cases after this one.
  EXPECT_EQ(deployment_->StopReplica(kVictim, SIGTERM, 20s), -SIGTERM);
  EXPECT_TRUE(deployment_->StartReplica(kVictim, deployment_->PooledUrl()));
  EXPECT_TRUE(deployment_->WaitForServerState(kVictim, "UP"));
}

// The sum of a counter's samples in replica n's metrics (`sample` is its name and labels).
double ReplicaCounter(int n, const std::string& sample) {
  e2e::Client client(Deployment::kMetricsPort, "", "10.77.0." + std::to_string(10 + n));
  client.Send(e2e::Request("GET", "/metrics"));
  auto reply = client.ReadReply();
  if (!reply) return -1;
  std::size_t at = reply->body.find("\n" + sample + " ");
  return at == std::string::npos ? -1 : std::stod(reply->body.substr(at + sample.size() + 2));
}

double ShedBusy() {
  double total = 0;
  for (int n = 1; n <= Deployment::kReplicas; ++n) {
    total += ReplicaCounter(n, "authsvc_requests_shed_total{reason=\"busy\"}");
  }
  return total;
}

TEST_F(ReplicasTest, TheRuntimeApiTakesAReplicaOutAndBack) {
  // The drain of the operations guide's restart procedure, through the stats socket of
  // deploy/haproxy.cfg.
  EXPECT_EQ(deployment_->HaproxyCommand("set server replicas/replica1 state drain"), "\n");
  EXPECT_TRUE(deployment_->WaitForServerState(1, "DRAIN"));
  EXPECT_EQ(deployment_->HaproxyCommand("set server replicas/replica1 state ready"), "\n");
  EXPECT_TRUE(deployment_->WaitForServerState(1, "UP"));
}

TEST_F(ReplicasTest, ACrowdMeetsTheReplicasOwnSheddingPromptly) {
  constexpr int kCrowd = 300;
  ASSERT_EQ(e2e::Exchange(e2e::RegisterRequest("Crowd", "crowd@deploy.test", "crowd pw"))->status,
            200);
  const double shed_before = ShedBusy();
  // Clients that wait a tenth of a second after a refusal, far more than the replicas hash for.
  auto answers =
      deploy::Crowd(kCrowd, 8s, e2e::LoginRequest("crowd@deploy.test", "crowd pw"), 100ms);
  const double shed = ShedBusy() - shed_before;

  std::vector<double> accepted, refused;
  std::map<int, int> statuses;
  for (const deploy::Timed& answer : answers) {
    ++statuses[answer.status];
    (answer.status == 200 ? accepted : refused).push_back(answer.seconds);
  }
  std::string seen;
  for (const auto& [status, count] : statuses) {
    seen += " " + std::to_string(status) + ": " + std::to_string(count) + ";";
  }
  std::printf(
      "a crowd of %d login clients for 8 s through HAProxy (HASH_QUEUE_LIMIT=%s):%s shed by "
      "the replicas %.0f; accepted p50 %.2f s p99 %.2f s; refused p50 %.3f s p99 %.3f s\n",
      kCrowd, std::string(Deployment::kHashQueueLimit).c_str(), seen.c_str(), shed,
      deploy::Quantile(accepted, 0.5), deploy::Quantile(accepted, 0.99),
      deploy::Quantile(refused, 0.5), deploy::Quantile(refused, 0.99));
  // Every request is served or refused by a replica; none waits in HAProxy's queue.
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << count << " answers " << status;
  }
  EXPECT_GT(statuses[200], 0);
  EXPECT_GT(statuses[503], 0) << "the crowd was never refused";
  EXPECT_GT(shed, 0) << "authsvc_requests_shed_total did not grow";
  for (const char* backend : {"replicas", "registrations"}) {
    for (const auto& [server, queued] : deployment_->ServerStats(backend, "qmax")) {
      EXPECT_EQ(queued, "0") << backend << "/" << server << " queued requests in HAProxy";
    }
  }
}

TEST_F(ReplicasTest, PerAddressLimitsAnswer429AsShipped) {
  ASSERT_TRUE(deployment_->StartShippedHaproxy()) << deployment_->failure();
  constexpr int kPort = Deployment::kShippedPort;
  auto send = [](const std::string& source, const std::string& request) {
    e2e::Client client(kPort, source);
    client.Send(request);
    return client.ReadReply(false, 45s);
  };
  const std::string guesser = "127.0.0.21";
  const std::string neighbour = "127.0.0.22";
  const std::string newcomer = "127.0.0.23";
  const std::string login = e2e::LoginRequest("nobody@deploy.test", "a guess");

  // 30 logins a minute from one address pass (401: no such account), the next ones do not.
  for (int attempt = 1; attempt <= 30; ++attempt) {
    auto reply = send(guesser, login);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 401) << "login " << attempt << ": " << reply->raw;
  }
  for (int attempt = 31; attempt <= 35; ++attempt) {
    auto reply = send(guesser, login);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429) << "login " << attempt;
    EXPECT_EQ(reply->body, "{\"error\":\"too many requests\"}");
    EXPECT_EQ(reply->Get("retry-after"), "60") << reply->raw;
  }
  // The health route is never limited, and another address is not affected.
  for (int check = 0; check < 40; ++check) {
    auto health = send(guesser, e2e::Request("GET", "/api/v1/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  auto other = send(neighbour, login);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);

  // 10 registrations a minute from one address.
  for (int n = 1; n <= 11; ++n) {
    const std::string email = "limited-" + std::to_string(n) + "@deploy.test";
    auto reply = send(newcomer, e2e::RegisterRequest("Limited", email, "pw"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, n <= 10 ? 200 : 429) << "registration " << n;
  }
}

// The edge limits what the replicas route, however its path is spelt: the replicas decode
// percent-escapes before routing, so an encoded spelling of an account route is that route.
TEST_F(ReplicasTest, EncodedSpellingsOfTheAccountRoutesMeetTheSameLimitsAndBackend) {
  ASSERT_TRUE(deployment_->StartShippedHaproxy()) << deployment_->failure();
  constexpr int kPort = Deployment::kShippedPort;
  auto send = [](const std::string& source, const std::string& request) {
    e2e::Client client(kPort, source);
    client.Send(request);
    return client.ReadReply(false, 45s);
  };
  const std::vector<std::string> logins = {"/user/%6cogin", "/user/%6Cogin", "/user%2Flogin",
                                           "/user%2flogin", "/%75ser/login"};
  const std::vector<std::string> registrations = {"/user/%72egister", "/user%2Fregister",
                                                  "/user%2fregister", "/%75ser/%72egister"};
  const std::string login_body = R"({"Email":"nobody@deploy.test","Password":"a guess"})";

  // Encoded logins count towards the address's limit, and are refused past it.
  const std::string guesser = "127.0.0.31";
  for (int attempt = 1; attempt <= 30; ++attempt) {
    const std::string& path = logins[static_cast<std::size_t>(attempt) % logins.size()];
    auto reply = send(guesser, e2e::Request("POST", path, login_body));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 401) << path << ", login " << attempt << ": " << reply->raw;
  }
  for (const std::string& path : logins) {
    auto reply = send(guesser, e2e::Request("POST", path, login_body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429) << path;
  }
  auto plain = send(guesser, e2e::LoginRequest("nobody@deploy.test", "a guess"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 429);

  // Encoded registrations go to the registrations backend, with its narrower retries, and meet
  // the registrations' limit.
  const std::string newcomer = "127.0.0.32";
  std::vector<std::string> ids;
  for (int n = 1; n <= 11; ++n) {
    const std::string& path = registrations[static_cast<std::size_t>(n) % registrations.size()];
    const std::string email = "encoded-" + std::to_string(n) + "@deploy.test";
    ids.push_back("encoded-registration-" + std::to_string(n));
    auto reply = send(
        newcomer, e2e::Request("POST", path,
                               R"({"Name":"Encoded","Email":")" + email + R"(","Password":"pw"})",
                               {{"X-Request-ID", ids.back()}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, n <= 10 ? 200 : 429) << path << ", registration " << n;
  }
  ASSERT_TRUE(e2e::Eventually([&] {
    int seen = 0;
    for (const LoggedRequest& logged : deployment_->RequestLog(true)) {
      seen += std::ranges::find(ids, logged.request_id) != ids.end();
    }
    return seen == static_cast<int>(ids.size());
  })) << "HAProxy logged fewer requests than were sent";
  for (const LoggedRequest& logged : deployment_->RequestLog(true)) {
    if (std::ranges::find(ids, logged.request_id) == ids.end() || logged.status == 429) continue;
    EXPECT_EQ(logged.backend, "registrations") << logged.request_id;
  }
}

// The count of series in a query answer whose value is exactly `value`.
int SeriesWithValue(const std::string& answer, std::string_view value) {
  const std::string needle = ",\"" + std::string(value) + "\"]";
  int count = 0;
  for (size_t at = answer.find(needle); at != std::string::npos; at = answer.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ReplicasTest, PrometheusScrapesEveryReplicaAndHaproxyWithTheAlertRules) {
  ASSERT_TRUE(deployment_->StartPrometheus()) << deployment_->Diagnostics();
  // Every target up (the replicas and HAProxy), the requests of the cases before counted, every
  // replica ready, and HAProxy's view of the replicas.
  std::string up, requests, ready, servers;
  for (int attempt = 0; attempt < 150; ++attempt) {
    up = deployment_->QueryPrometheus("up").value_or("");
    requests = deployment_->QueryPrometheus("sum(authsvc_http_requests_total) > 0").value_or("");
    ready = deployment_->QueryPrometheus("sum(authsvc_ready)").value_or("");
    servers = deployment_->QueryPrometheus("haproxy_backend_active_servers{proxy=\"replicas\"}")
                  .value_or("");
    if (SeriesWithValue(up, "1") == Deployment::kReplicas + 1 &&
        requests.find("\"value\"") != std::string::npos &&
        SeriesWithValue(ready, std::to_string(Deployment::kReplicas)) == 1 &&
        SeriesWithValue(servers, std::to_string(Deployment::kReplicas)) == 1) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(SeriesWithValue(up, "1"), Deployment::kReplicas + 1) << up;
  EXPECT_NE(requests.find("\"value\""), std::string::npos) << requests;
  EXPECT_EQ(SeriesWithValue(ready, std::to_string(Deployment::kReplicas)), 1) << ready;
  EXPECT_EQ(SeriesWithValue(servers, std::to_string(Deployment::kReplicas)), 1) << servers;

  // The alert rules are loaded and evaluated, and none fires in a healthy deployment.
  std::string rules = deployment_->PrometheusApi("/api/v1/rules").value_or("");
  for (const char* alert :
       {"AuthsvcReplicaDown", "AuthsvcNotReady", "AuthsvcShedding", "AuthsvcSlowAccountRequests",
        "AuthsvcDatabaseStatementsFailing", "HaproxyDown", "HaproxyBackendNoServer",
        "HaproxyBackendErrors", "HaproxyServerDown"}) {
    EXPECT_NE(rules.find("\"name\":\"" + std::string(alert) + "\""), std::string::npos)
        << alert << " is not loaded: " << rules;
  }
  EXPECT_EQ(rules.find("\"health\":\"err"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("\"state\":\"firing\""), std::string::npos) << rules;
}

TEST_F(ReplicasTest, ServerConnectionsStraightToPostgreSQL) {
  // The same start, steady load and rolling restart with the replicas straight on the server, in
  // the default query mode, for the connections table printed at the end (not asserted).
  int before = deployment_->ServerConnections();
  for (int n = 1; n <= Deployment::kReplicas; ++n) {
    ASSERT_EQ(deployment_->StopReplica(n, SIGTERM, 20s), -SIGTERM);
    ASSERT_TRUE(deployment_->StartReplica(n, deployment_->DirectUrl()));
    ASSERT_TRUE(deployment_->WaitForServerState(n, "UP"));
  }
  phases_[0].direct = deployment_->ServerConnections() - before;
  struct Run {
    std::string phase;
    std::string tag;
    std::function<void(Load&)> during;
  };
  const Run runs[] = {
      {"steady load", "direct-steady", [](Load& load) { EXPECT_TRUE(load.WaitForMore(60)); }},
      {"rolling restart", "direct-rolling",
       [](Load& load) { RollingRestart(load, deployment_->DirectUrl()); }}};
  for (const Run& run : runs) {
    before = deployment_->ServerConnections();
    Load load(run.tag, kClients);
    EXPECT_TRUE(load.WaitForMore(kClients * 2));
    run.during(load);
    load.Stop();
    for (Phase& phase : phases_) {
      if (phase.name == run.phase) phase.direct = deployment_->ServerConnections() - before;
    }
    auto finished = load.Finished();
    std::printf("straight to PostgreSQL, %s: %zu requests, %zu failed\n", run.phase.c_str(),
                finished.size(), Failures(finished, LogOf(finished)).size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::printf("skipped: the deployment test runs as root (it makes network namespaces)\n");
    return 77;
  }
  if (std::string failure = deploy::IsolateNetwork(); !failure.empty()) {
    std::fprintf(stderr, "cannot make the test's own namespaces: %s\n", failure.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
