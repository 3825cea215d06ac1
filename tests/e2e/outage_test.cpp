// The database server crashes and comes back while registrations and logins keep arriving: the
// service answers every request, fails them (500 and 401 with the database's error) while the
// server is away, serves again once it is back, and loses no acknowledged account.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/cluster.hpp"
#include "tests/e2e/harness/database.hpp"
#include "tests/e2e/harness/service.hpp"
#include "tests/e2e/harness/url.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRegisteringThreads = 2;
constexpr int kLoggingInThreads = 2;

struct Outcome {
  bool registration = false;
  std::string email;
  Clock::time_point sent;
  Clock::time_point answered;
  int status = 0;  // 0: no reply
  std::string error;
  std::optional<std::uint64_t> id;
};

// When the server went away and came back, as the test saw it.
struct Timeline {
  Clock::time_point stopping, stopped, starting, started;
};

std::string ShowOutcome(const Outcome& o) {
  return std::string(o.registration ? "registration " : "login ") + o.email + ": " +
         std::to_string(o.status) + " " + o.error;
}

class DatabaseOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::PortIsFree()) << "something else listens on port 8080";
    ASSERT_FALSE(cluster_.url().empty());
    database_ = std::make_unique<e2e::TestDatabase>(cluster_.url());
    e2e::ServiceOptions options;
    options.env["DATABASE_URL"] = database_->url();
    options.env["JWT_KEY"] = "e2e-signing-key";
    service_ = std::make_unique<e2e::Service>(std::move(options));
    ASSERT_TRUE(service_->running()) << service_->Stderr();
  }

  // The start of the service's text for a connection that could not be opened.
  std::string ConnectFailure() const {
    return "failed to connect to `user=postgres database=" + database_->name() +
           "`: 127.0.0.1:" + std::to_string(e2e::UrlPort(cluster_.url())) + " (127.0.0.1): ";
  }

  // A failure that the database gave: no connection could be opened, the server refused it while
  // starting or stopping, or the connection broke under the statement.
  bool IsDatabaseFailure(const std::string& text) const {
    static const std::regex kBroken(
        "(server closed the connection unexpectedly|no connection to the server|driver: bad "
        "connection|FATAL: .* \\(SQLSTATE 57P0[123]\\))(; .*)?");
    return text.starts_with(ConnectFailure()) || std::regex_match(text, kBroken);
  }

  // Logs every account in with its password; what went wrong, if anything.
  std::vector<std::string> LoginFailures(const std::map<std::string, std::uint64_t>& accounts) {
    std::vector<std::pair<std::string, std::uint64_t>> todo(accounts.begin(), accounts.end());
    std::atomic<size_t> next = 0;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < todo.size();) {
          const auto& [email, id] = todo[i];
          auto reply = e2e::Exchange(e2e::LoginRequest(email, "pw " + email));
          if (reply && reply->status == 200 && e2e::TokenUserId(*reply) == id) continue;
          std::lock_guard lock(failures_mutex);
          failures.push_back(email + ": " +
                             (reply ? reply->status_line + " " + reply->body : "no reply"));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return failures;
  }

  // Polls `sql` (one row, one column) until it gives "1"; false after `patience`.
  bool WaitUntil(const std::string& sql, std::chrono::milliseconds patience = 10s) {
    for (auto deadline = Clock::now() + patience; Clock::now() < deadline;) {
      auto rows = database_->Query(sql);
      if (!rows.empty() && rows[0] == std::vector<std::string>{"1"}) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The server ends abruptly, as in a crash, and starts again on the same data and port.
  void Crash() {
    ASSERT_TRUE(cluster_.Stop("immediate"));
    ASSERT_TRUE(cluster_.Start()) << "the cluster did not come back on its port";
  }

  // Waits until at least 4 registrations and 4 logins satisfy `counts`; false after a minute.
  template <class Predicate>
  bool WaitForOutcomes(Predicate counts) {
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      int registrations = 0;
      int logins = 0;
      {
        std::lock_guard lock(mutex_);
        for (const Outcome& o : outcomes_) {
          if (counts(o)) ++(o.registration ? registrations : logins);
        }
      }
      if (registrations >= 4 && logins >= 4) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One client's loop: a request, its outcome recorded, a short pause, until `running` ends.
  void Load(bool registration, int thread, const std::vector<std::string>& accounts) {
    auto client = std::make_unique<e2e::Client>();
    for (int n = 0; running_; ++n) {
      Outcome outcome;
      outcome.registration = registration;
      std::string request;
      if (registration) {
        outcome.email = "r" + std::to_string(thread) + "-" + std::to_string(n) + "@example.com";
        request = e2e::RegisterRequest("Load", outcome.email, "pw " + outcome.email);
      } else {
        outcome.email = accounts[n % accounts.size()];
        request = e2e::LoginRequest(outcome.email, "pw " + outcome.email);
      }
      outcome.sent = Clock::now();
      client->Send(request);
      auto reply = client->ReadReply(false, 30s);
      outcome.answered = Clock::now();
      if (reply) {
        outcome.status = reply->status;
        outcome.error = e2e::ErrorText(*reply).value_or("");
        outcome.id = e2e::TokenUserId(*reply);
      } else {
        client = std::make_unique<e2e::Client>();
      }
      {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  e2e::PrivateCluster cluster_;
  std::unique_ptr<e2e::TestDatabase> database_;
  std::unique_ptr<e2e::Service> service_;
  std::atomic<bool> running_ = true;
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
};

TEST_F(DatabaseOutage, RequestsFailWhileTheServerIsDownAndNothingAcknowledgedIsLost) {
  std::vector<std::string> accounts;
  for (int i = 0; i < 4; ++i) {
    accounts.push_back("login" + std::to_string(i) + "@example.com");
    auto reply =
        e2e::Exchange(e2e::RegisterRequest("Login", accounts.back(), "pw " + accounts.back()));
    ASSERT_TRUE(reply && reply->status == 200);
  }

  std::vector<std::thread> load;
  for (int t = 0; t < kRegisteringThreads; ++t) {
    load.emplace_back([&, t] { Load(true, t, accounts); });
  }
  for (int t = 0; t < kLoggingInThreads; ++t) {
    load.emplace_back([&, t] { Load(false, t, accounts); });
  }
  // Phases end on what the load achieved, not on the clock: the machine may be slow.
  Timeline timeline;
  bool warmed = WaitForOutcomes([](const Outcome& o) { return o.status == 200; });
  timeline.stopping = Clock::now();
  bool stopped = cluster_.Stop("immediate");
  timeline.stopped = Clock::now();
  std::this_thread::sleep_for(3s);
  timeline.starting = Clock::now();
  bool started = cluster_.Start();
  timeline.started = Clock::now();
  bool recovered = WaitForOutcomes([&](const Outcome& o) { return o.sent > timeline.started; });
  running_ = false;
  for (auto& thread : load) thread.join();
  ASSERT_TRUE(warmed) << "too few requests succeeded before the crash";
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(started) << "the cluster did not come back on its port";
  EXPECT_TRUE(recovered) << "too few requests answered after the server came back";
  ASSERT_TRUE(service_->running()) << service_->Stderr();

  const std::string refused = ConnectFailure() + "dial error: Connection refused";
  std::map<std::string, std::uint64_t> acknowledged;                // email -> id
  std::vector<std::pair<std::string, std::string>> unacknowledged;  // email, error
  int down = 0;
  for (const Outcome& o : outcomes_) {
    SCOPED_TRACE(ShowOutcome(o));
    ASSERT_NE(o.status, 0) << "no reply";
    const int failed = o.registration ? 500 : 401;
    if (o.answered < timeline.stopping || o.sent > timeline.started) {
      EXPECT_EQ(o.status, 200);
    } else if (o.sent > timeline.stopped && o.answered < timeline.starting) {
      EXPECT_EQ(o.status, failed);
      EXPECT_EQ(o.error, refused);
      ++down;
    } else if (o.status != 200) {
      // Requests that met the crash or the restart.
      EXPECT_EQ(o.status, failed);
      EXPECT_TRUE(IsDatabaseFailure(o.error));
    }
    if (o.registration && o.status == 200) {
      EXPECT_TRUE(o.id);
      acknowledged.emplace(o.email, o.id.value_or(0));
    } else if (o.registration) {
      unacknowledged.emplace_back(o.email, o.error);
    }
  }
  EXPECT_GE(down, 10) << "too few requests met the server down";
  ASSERT_FALSE(acknowledged.empty());

  // Every acknowledged account is stored and logs in as itself.
  std::map<std::string, std::uint64_t> stored;
  for (const auto& row : database_->Query("SELECT email, id FROM users")) {
    stored.emplace(row[0], std::stoull(row[1]));
  }
  for (const auto& [email, id] : acknowledged) {
    EXPECT_EQ(stored.contains(email) ? stored.at(email) : 0, id) << email;
  }
  EXPECT_EQ(LoginFailures(acknowledged), std::vector<std::string>());

  // A failed registration stores nothing, unless its commit was on the way when the connection
  // broke: then the server may have committed what the service could not confirm.
  int cut_off = 0;  // the connection broke under the insert or the commit
  int committed_unconfirmed = 0;
  for (const auto& [email, error] : unacknowledged) {
    bool connected = !error.starts_with(ConnectFailure());
    cut_off += connected;
    if (!stored.contains(email)) continue;
    ++committed_unconfirmed;
    // A connection that could not be opened never carried the insert.
    EXPECT_TRUE(connected) << email << ": " << error;
  }
  RecordProperty("failed_registrations", static_cast<int>(unacknowledged.size()));
  RecordProperty("failed_registrations_cut_off", cut_off);
  RecordProperty("failed_registrations_stored", committed_unconfirmed);
  std::cout << unacknowledged.size() << " registrations failed, " << cut_off
            << " of them on a connection that broke, " << committed_unconfirmed
            << " of them stored (the commit was in flight)\n";
  EXPECT_LE(committed_unconfirmed, kRegisteringThreads);

  // The service serves again without a restart.
  auto fresh = e2e::Exchange(e2e::RegisterRequest("After", "after@example.com", "pw after"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200) << fresh->body;
  auto login = e2e::Exchange(e2e::LoginRequest("after@example.com", "pw after"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  EXPECT_TRUE(service_->running());
}

TEST_F(DatabaseOutage, AnInsertCutOffByTheCrashStoresNothing) {
  // A transaction that holds the table in SHARE mode makes the insert wait.
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(database_->url().c_str()),
                                                      &PQfinish);
  PQclear(PQexec(holder.get(), "BEGIN; LOCK TABLE users IN SHARE MODE"));
  ASSERT_EQ(PQtransactionStatus(holder.get()), PQTRANS_INTRANS) << PQerrorMessage(holder.get());
  std::optional<e2e::Reply> reply;
  std::jthread registration([&] {
    e2e::Client client;
    client.Send(e2e::RegisterRequest("Cut", "cut@example.com", "pw"));
    reply = client.ReadReply(false, 30s);
  });
  bool waiting = WaitUntil(
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
      "'INSERT INTO \"users\"%'");
  ASSERT_NO_FATAL_FAILURE(Crash());
  registration.join();
  ASSERT_TRUE(waiting) << "the insert never waited";
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(IsDatabaseFailure(e2e::ErrorText(*reply).value_or(""))) << reply->body;
  EXPECT_EQ(reply->Get("Set-Cookie"), "");
  EXPECT_EQ(database_->Query("SELECT count(*) FROM users"),
            (std::vector<std::vector<std::string>>{{"0"}}));

  auto again = e2e::Exchange(e2e::RegisterRequest("Cut", "cut@example.com", "pw"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
}

TEST_F(DatabaseOutage, ACommitCutOffByTheCrashIsTheOneFailureThatMayKeepTheAccount) {
  // Commits wait for a standby that never comes: the commit record is written, the reply is not.
  database_->Query("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  database_->Query("SELECT pg_reload_conf()");
  // Until the setting reaches every server process some commits still go through; keep registering
  // until one of them hangs in its commit.
  std::atomic<bool> stop = false;
  std::vector<std::pair<std::string, std::optional<e2e::Reply>>> replies;
  std::jthread registrations([&] {
    e2e::Client client;
    for (int n = 0; !stop; ++n) {
      std::string email = "commit" + std::to_string(n) + "@example.com";
      client.Send(e2e::RegisterRequest("Commit", email, "pw " + email));
      replies.emplace_back(email, client.ReadReply(false, 30s));
    }
  });
  bool hung = WaitUntil("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
  // Written to the configuration file only: the running server keeps waiting, the restarted one
  // does not.
  database_->Query("ALTER SYSTEM RESET synchronous_standby_names");
  stop = true;
  ASSERT_NO_FATAL_FAILURE(Crash());
  registrations.join();
  ASSERT_TRUE(hung) << "no commit waited";

  ASSERT_FALSE(replies.empty());
  const auto& [email, reply] = replies.back();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(IsDatabaseFailure(e2e::ErrorText(*reply).value_or(""))) << reply->body;
  // The server committed before it was cut off, so the account exists although the service
  // answered 500; its owner can log in.
  auto login = e2e::Exchange(e2e::LoginRequest(email, "pw " + email));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    ASSERT_TRUE(replies[i].second);
    EXPECT_EQ(replies[i].second->status, 200) << replies[i].second->body;
  }
}

}  // namespace
