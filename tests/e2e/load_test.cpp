// Many account requests at once: each reply leaves as soon as its own work is done, a queue too
// long is answered 503 at once, work for clients that left is skipped, and a shutdown under load
// acknowledges every account it stores.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/wait.hpp"

namespace {

using namespace std::chrono_literals;

// bcrypt at cost 10 on a few cores under the sanitizers: the last of a few hundred answers comes
// late.
constexpr auto kReplyTimeout = 120s;

struct Answer {
  std::optional<e2e::Reply> reply;  // nothing when the connection ended without one
};

std::string Registration(int i) {
  return e2e::RegisterRequest("user " + std::to_string(i), "user" + std::to_string(i) + "@x.org",
                              "password " + std::to_string(i));
}

// Sends registrations 0..count-1 on connections of their own, released together, and reads each
// reply. `on_first_reply` runs once, in the thread that got the first reply, before it goes on.
// `after_send` runs in each client's thread once its request is sent; returning false closes the
// connection without reading the reply.
std::vector<Answer> RegisterTogether(int count, std::function<void()> on_first_reply = {},
                                     std::function<bool(int)> after_send = {}) {
  std::vector<Answer> answers(count);
  std::latch start(count);
  std::once_flag first;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      e2e::Client client;
      start.arrive_and_wait();
      client.Send(Registration(i));
      if (after_send && !after_send(i)) return;
      answers[i].reply = client.ReadReply(false, kReplyTimeout);
      if (answers[i].reply && on_first_reply) std::call_once(first, on_first_reply);
    });
  }
  for (auto& thread : threads) thread.join();
  return answers;
}

int Count(const std::vector<Answer>& answers, int status) {
  int n = 0;
  for (const Answer& answer : answers) n += answer.reply && answer.reply->status == status;
  return n;
}

class Load : public e2e::ServiceTest {
 protected:
  // Nothing is shed here, however slowly a loaded test machine hashes.
  e2e::ServiceOptions Options() override { return e2e::WithEnv({{"HASH_QUEUE_LIMIT", "10m"}}); }
  int StoredAccounts() { return std::stoi(database().Query("SELECT count(*) FROM users")[0][0]); }
};

TEST_F(Load, RepliesLeaveWhileOtherRegistrationsStillWait) {
  constexpr int kClients = 48;
  std::atomic<int> stored_at_first_reply = -1;
  auto answers = RegisterTogether(kClients, [&] { stored_at_first_reply = StoredAccounts(); });
  EXPECT_EQ(Count(answers, 200), kClients);
  // The first reply did not wait for the other registrations' work.
  EXPECT_GE(stored_at_first_reply, 1);
  EXPECT_LT(stored_at_first_reply, kClients / 2);
  EXPECT_EQ(StoredAccounts(), kClients);
}

TEST_F(Load, ClientsThatLeaveBeforeTheirHashStartsCostNothing) {
  constexpr int kClients = 60;
  constexpr int kStaying = 4;
  // All but a few close their connection right after sending.
  auto answers = RegisterTogether(kClients, {}, [](int i) { return i < kStaying; });
  for (int i = 0; i < kStaying; ++i) {
    ASSERT_TRUE(answers[i].reply) << i;
    EXPECT_EQ(answers[i].reply->status, 200) << i;
  }
  // Only the registrations whose hash had started before their client left were stored; the
  // hashing threads take a few at a time. Once the count holds still, the rest were dropped.
  int stored = -1;
  EXPECT_TRUE(e2e::Eventually([&] {
    const int before = stored;
    std::this_thread::sleep_for(200ms);
    stored = StoredAccounts();
    return stored == before;
  }));
  EXPECT_LT(stored, kClients / 2);
  EXPECT_EQ(e2e::Exchange(e2e::Request("GET", "/api/v1/health"))->status, 200);
}

TEST_F(Load, ABurstHoldsNoMoreDatabaseConnectionsThanTheDatabaseThreads) {
  constexpr int kClients = 300;
  // The service runs its account statements on 2 threads per core, at least 4.
  const int threads = std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  std::atomic<bool> done = false;
  std::atomic<int> most = 0;
  std::thread watcher([&] {
    // Sessions in use: running a statement or inside a transaction. (An idle one may be on its
    // way out: the pool closes connections beyond the two it keeps.)
    const std::string count =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid() AND backend_type = 'client backend' AND state <> 'idle'";
    while (!done) {
      const int now = std::stoi(database().Query(count)[0][0]);
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto answers = RegisterTogether(kClients);
  done = true;
  watcher.join();
  EXPECT_EQ(Count(answers, 200), kClients);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, threads);
}

class BusyLoad : public Load {
 protected:
  e2e::ServiceOptions Options() override { return e2e::WithEnv({{"HASH_QUEUE_LIMIT", "100ms"}}); }
};

TEST_F(BusyLoad, ATooLongQueueIsAnsweredBusyAtOnceAndHealthIsNeverShed) {
  constexpr int kClients = 80;
  std::atomic<int> health_failures = 0;
  std::atomic<bool> burst_done = false;
  std::thread health([&] {
    e2e::Client client;
    while (!burst_done) {
      client.Send(e2e::Request("GET", "/api/v1/health"));
      auto reply = client.ReadReply();
      if (!reply || reply->status != 200) ++health_failures;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto answers = RegisterTogether(kClients);
  burst_done = true;
  health.join();

  const int accepted = Count(answers, 200);
  const int shed = Count(answers, 503);
  EXPECT_EQ(accepted + shed, kClients);
  EXPECT_GT(shed, 0);
  EXPECT_GT(accepted, 0);
  for (const Answer& answer : answers) {
    if (!answer.reply || answer.reply->status != 503) continue;
    EXPECT_EQ(answer.reply->body, "{\"error\":\"server busy\"}\n");
    EXPECT_EQ(answer.reply->Get("Retry-After"), "1");
    EXPECT_EQ(answer.reply->Get("Connection"), "");  // the connection stays usable
  }
  EXPECT_EQ(health_failures, 0);
  EXPECT_EQ(StoredAccounts(), accepted);
}

// A limit well under the second of Retry-After, as deployments set it (500 ms in the deployment
// test): a retry held back for that second would always be refused if the pause counted. Short, so
// that what was admitted is worked off within that second even on a busy machine.
class ShortQueue : public Load {
 protected:
  e2e::ServiceOptions Options() override { return e2e::WithEnv({{"HASH_QUEUE_LIMIT", "300ms"}}); }
};

// A client refused with Retry-After: 1 that asks again at once on the same connection is held
// back for that second; the wait is the server's, so once the crowd has gone the retry is served
// rather than refused for having waited.
TEST_F(ShortQueue, ARetryHeldBackForItsRetryAfterIsServedOnceTheCrowdHasGone) {
  constexpr int kClients = 200;  // several seconds of hashing on a few cores
  std::vector<std::unique_ptr<e2e::Client>> crowd;
  for (int i = 0; i < kClients; ++i) crowd.push_back(std::make_unique<e2e::Client>());
  for (int i = 0; i < kClients; ++i) crowd[i]->Send(Registration(i));
  // Admission goes by arrival, so the last to arrive are the ones refused, and at once: read from
  // the last, the first refusal comes before anything is hashed. That client keeps its connection
  // and asks again at once; the other refused clients leave.
  std::unique_ptr<e2e::Client> retrying;
  int accepted = 0;
  for (int i = kClients - 1; i >= 0; --i) {
    auto reply = crowd[i]->ReadReply(false, kReplyTimeout);
    ASSERT_TRUE(reply) << i;
    if (reply->status == 200) ++accepted;
    if (reply->status != 503 || retrying) continue;
    ASSERT_EQ(reply->Get("Retry-After"), "1");
    retrying = std::move(crowd[i]);
    retrying->Send(Registration(kClients));
  }
  ASSERT_TRUE(retrying) << "nothing was refused: the crowd was too small for this machine";
  auto retry = retrying->ReadReply(false, kReplyTimeout);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 200) << retry->body;
  EXPECT_EQ(StoredAccounts(), accepted + 1);
}

TEST_F(Load, AShutdownUnderLoadAcknowledgesEveryAccountItStores) {
  constexpr int kClients = 300;
  auto answers = RegisterTogether(kClients, [&] { service().Signal(SIGTERM); });
  const int acknowledged = Count(answers, 200);
  for (const Answer& answer : answers) {
    if (!answer.reply || answer.reply->status == 200) continue;
    EXPECT_EQ(answer.reply->status, 503);
    EXPECT_EQ(answer.reply->body, "{\"error\":\"server shutting down\"}\n");
    EXPECT_EQ(answer.reply->Get("Connection"), "close");
  }
  EXPECT_EQ(service().WaitForExit(30s), -SIGTERM);
  EXPECT_GT(acknowledged, 0);
  EXPECT_EQ(StoredAccounts(), acknowledged);
}

}  // namespace
