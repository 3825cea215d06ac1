// Ending the service with SIGTERM or SIGINT: it stops accepting, closes idle connections, lets a
// request being served finish, and then ends as the signal would have ended it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/mute_server.hpp"
#include "tests/e2e/harness/table_lock.hpp"
#include "tests/e2e/harness/wait.hpp"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNormalStart = {"db connected", "Database migrated",
                                               "listening on :8080"};

// Nothing listens on port 8080 any more.
bool Refused() {
  return e2e::ConnectionRefused(8080);
}

class Shutdown : public e2e::ServiceTest, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr std::string_view kAnn = R"({"Email":"ann@example.com","Password":"pw"})";

  // Registers Ann, locks the table and sends her login, which then waits in its lookup until
  // the lock is released. Returns the id of her account.
  std::optional<std::uint64_t> LoginWaitingOnLock(e2e::Client& login) {
    auto registered =
        e2e::ExpectSuccess(e2e::kRegister, kAnn, {e2e::kRegistered, e2e::kSigningKey});
    lock_ = std::make_unique<e2e::TableLock>(database().url());
    EXPECT_TRUE(lock_->locked());
    login.Send(e2e::Request("POST", e2e::kLogin, kAnn));
    bool waiting = e2e::Eventually([&] {
      return database().Query(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock'")[0][0] != "0";
    });
    EXPECT_TRUE(waiting) << "the login never reached its lookup";
    return waiting ? registered : std::nullopt;
  }

  // `late` connected before the signal and sends its request only once the service drains: the
  // request is answered all the same, and the connection then closed.
  void ExpectAnsweredOnceItSends(e2e::Client& late) {
    ASSERT_TRUE(e2e::Eventually(Refused)) << "still accepting connections";
    EXPECT_FALSE(late.ClosedByServer(300ms)) << "closed before its request came";
    late.Send(e2e::Request("GET", "/api/v1/health"));
    auto reply = late.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Get("Connection"), "close");
    EXPECT_TRUE(late.ClosedByServer());
    EXPECT_EQ(service().WaitForExit(), -GetParam());
  }

  std::unique_ptr<e2e::TableLock> lock_;
};

TEST_P(Shutdown, ALoginInFlightIsAnsweredAndNothingNewIsAccepted) {
  e2e::Client login;
  auto registered = LoginWaitingOnLock(login);
  ASSERT_TRUE(registered);

  service().Signal(GetParam());
  EXPECT_TRUE(e2e::Eventually(Refused)) << "still accepting connections";
  EXPECT_TRUE(service().running());
  ASSERT_TRUE(lock_->Release());

  auto reply = login.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"Token\":\"login Successfully\"}\n");
  auto issued = e2e::ReadIssued(*reply);
  ASSERT_TRUE(issued);
  auto claims = e2e::VerifyToken(issued->token, e2e::kSigningKey);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->user_id, *registered);
  EXPECT_TRUE(login.ClosedByServer());

  EXPECT_EQ(service().WaitForExit(), -GetParam());
  EXPECT_EQ(e2e::Records(service().Stderr()), kNormalStart);
}

TEST_P(Shutdown, ARequestWhoseBodyIsStillArrivingIsRefusedAndStoresNothing) {
  const std::string ann(R"({"Name":"Ann","Email":"ann@example.com","Password":"pw"})");
  // The interim reply shows that the server has read the head and waits for the body.
  e2e::Client registration;
  registration.Send(
      "POST /user/register HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(ann.size()) + "\r\n\r\n");
  auto interim = registration.ReadReply();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);

  service().Signal(GetParam());
  EXPECT_TRUE(e2e::Eventually(Refused)) << "still accepting connections";
  registration.Send(ann);
  auto reply = registration.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "{\"error\":\"server shutting down\"}\n");
  EXPECT_EQ(reply->Get("Connection"), "close");
  EXPECT_TRUE(registration.ClosedByServer());
  EXPECT_EQ(service().WaitForExit(), -GetParam());
  EXPECT_EQ(database().Query("SELECT count(*) FROM users"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_P(Shutdown, AnIdleKeepAliveConnectionIsClosed) {
  e2e::Client idle;
  idle.Send(e2e::Request("GET", "/api/v1/health"));
  auto reply = idle.ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);

  service().Signal(GetParam());
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_EQ(service().WaitForExit(), -GetParam());
  EXPECT_TRUE(Refused());
  EXPECT_EQ(e2e::Records(service().Stderr()), kNormalStart);
}

TEST_P(Shutdown, AFirstRequestStillOnItsWayIsAnswered) {
  // Connections are accepted in turn: once a later one is answered, `late` has been accepted.
  e2e::Client late;
  ASSERT_TRUE(e2e::Exchange(e2e::Request("GET", "/api/v1/health")));
  service().Signal(GetParam());
  ExpectAnsweredOnceItSends(late);
}

TEST_P(Shutdown, AFirstRequestStillOnItsWayFromTheSystemsQueueIsAnswered) {
  ASSERT_TRUE(e2e::Exchange(e2e::Request("GET", "/api/v1/health")));
  service().Signal(SIGSTOP);  // the connection waits in the system's queue
  e2e::Client late;
  service().Signal(GetParam());
  service().Signal(SIGCONT);
  ExpectAnsweredOnceItSends(late);
}

// A connection that never sends a request holds the shutdown back for a moment only.
TEST_P(Shutdown, AConnectionThatNeverSendsIsClosedSoon) {
  e2e::Client silent;
  ASSERT_TRUE(e2e::Exchange(e2e::Request("GET", "/api/v1/health")));  // `silent` is accepted
  const auto signalled = std::chrono::steady_clock::now();
  service().Signal(GetParam());
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_EQ(service().WaitForExit(), -GetParam());
  // Well within the grace that requests being served get.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_EQ(e2e::Records(service().Stderr()), kNormalStart);
}

TEST_P(Shutdown, ASecondSignalEndsTheProcessWithoutWaiting) {
  e2e::Client login;
  ASSERT_TRUE(LoginWaitingOnLock(login));

  service().Signal(GetParam());
  ASSERT_TRUE(e2e::Eventually(Refused)) << "still accepting connections";
  EXPECT_TRUE(service().running());
  service().Signal(GetParam());
  EXPECT_EQ(service().WaitForExit(), -GetParam());  // while the login still waits for its lock
}

TEST_P(Shutdown, RequestsQueuedBeforeTheSignalAreAnsweredNotReset) {
  // "listening on :8080" comes before the listener opens: a first reply shows that the service
  // listens and handles its signals.
  ASSERT_TRUE(e2e::Exchange(e2e::Request("GET", "/api/v1/health")));
  // Held still, the service cannot accept: the connections wait in the system's queue with their
  // requests sent when the signal comes.
  service().Signal(SIGSTOP);
  std::vector<std::unique_ptr<e2e::Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<e2e::Client>());
    clients.back()->Send(e2e::Request(
        "POST", e2e::kRegister,
        R"({"Name":"Q","Email":"q)" + std::to_string(i) + R"(@example.com","Password":"pw"})"));
  }
  service().Signal(GetParam());
  service().Signal(SIGCONT);
  int stored_replies = 0;
  for (auto& client : clients) {
    auto reply = client->ReadReply();
    ASSERT_TRUE(reply) << "a queued request was dropped";
    if (reply->status == 200) {
      ++stored_replies;
    } else {
      EXPECT_EQ(reply->status, 503);
      EXPECT_EQ(reply->body, "{\"error\":\"server shutting down\"}\n");
    }
    EXPECT_EQ(reply->Get("Connection"), "close");
  }
  EXPECT_EQ(service().WaitForExit(), -GetParam());
  EXPECT_EQ(database().Query("SELECT count(*) FROM users"),
            (std::vector<std::vector<std::string>>{{std::to_string(stored_replies)}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) {
                           return param_info.param == SIGTERM ? "Term" : "Int";
                         });

// There is nothing to reload: a hang-up is noted and the service serves on.
class Hangup : public e2e::ServiceTest {};

TEST_F(Hangup, IsNotedAndTheServiceServesOn) {
  e2e::Client kept;
  ASSERT_TRUE(e2e::AnswersHealth(kept));
  service().Signal(SIGHUP);
  ASSERT_TRUE(service().WaitForStderr("SIGHUP")) << service().Stderr();
  EXPECT_TRUE(service().running());
  EXPECT_TRUE(e2e::AnswersHealth(kept));
  e2e::Client fresh;
  EXPECT_TRUE(e2e::AnswersHealth(fresh));
  auto records = e2e::Records(service().Stderr());
  ASSERT_EQ(records.size(), kNormalStart.size() + 1);
  EXPECT_EQ(records.back(), "SIGHUP received: there is nothing to reload; serving on");
}

}  // namespace
