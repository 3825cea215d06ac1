// Clients that try to smuggle requests, stall, hoard memory or descriptors, or forge the console:
// each is answered or cut off without costing anyone else their service.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/loopback.hpp"
#include "tests/e2e/harness/statement_log.hpp"
#include "tests/e2e/harness/wait.hpp"

namespace {

using e2e::AnswersHealth;

using e2e::Client;
using e2e::Request;
using namespace std::chrono_literals;

const std::string kHealth = Request("GET", "/api/v1/health");
using Rows = std::vector<std::vector<std::string>>;

class Hostile : public e2e::ServiceTest {
 protected:
  Rows Users() { return database().Query("SELECT name, email FROM users ORDER BY id"); }
};

// --- HTTP/1.0 with Transfer-Encoding: the body must never run as a request ----------------------

struct SmuggleCase {
  const char* name;
  const char* framing;  // header lines after the request line
  int status;
};

void PrintTo(const SmuggleCase& c, std::ostream* os) {
  *os << c.name;
}

class Smuggling : public Hostile, public ::testing::WithParamInterface<SmuggleCase> {};

TEST_P(Smuggling, AnHttp10BodyIsNeverReadAsARequest) {
  const std::string hidden =
      e2e::RegisterRequest("Mallory", "mallory@example.com", "smuggled") + kHealth;
  Client client;
  client.Send("POST /user/login HTTP/1.0\r\nConnection: keep-alive\r\n" +
              std::string(GetParam().framing) + "\r\n" + hidden);
  auto all = client.ReadUntilClosed();
  ASSERT_TRUE(all) << "the connection was kept open";
  EXPECT_TRUE(all->starts_with("HTTP/1.1 " + std::to_string(GetParam().status) + " ")) << *all;
  // One reply only, then the connection ended.
  EXPECT_EQ(all->find("HTTP/1.1 ", 1), std::string::npos) << *all;
  EXPECT_EQ(Users(), Rows{});
}

INSTANTIATE_TEST_SUITE_P(
    Framings, Smuggling,
    ::testing::Values(SmuggleCase{"Gzip", "Transfer-Encoding: gzip\r\n", 501},
                      SmuggleCase{"ChunkedThenGzip", "Transfer-Encoding: chunked, gzip\r\n", 501},
                      SmuggleCase{"GzipWithLength",
                                  "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 501},
                      SmuggleCase{"Chunked", "Transfer-Encoding: chunked\r\n", 400}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- stalled clients ----------------------------------------------------------------------------

class Stalled : public Hostile {
 protected:
  e2e::ServiceOptions Options() override {
    return e2e::WithEnv({{"REQUEST_HEAD_TIMEOUT", "1s"}, {"REQUEST_BODY_TIMEOUT", "1s"}});
  }
};

TEST_F(Stalled, AHeadThatDoesNotCompleteInTimeIsAnswered408AndClosed) {
  for (std::string partial : {"GE", "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Half: "}) {
    Client client;
    client.Send(partial);
    auto rest = client.ReadUntilClosed(10s);
    ASSERT_TRUE(rest) << "still open: " << partial;
    EXPECT_TRUE(rest->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *rest;
  }
}

TEST_F(Stalled, AHeadThatKeepsTricklingStillHasItsDeadline) {
  Client client;
  client.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n");
  // A field every 100 ms for 1.5 s: never a long pause, but the head never ends either.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    client.Send("X-A: b\r\n");
  }
  EXPECT_TRUE(client.ReadUntilClosed(10s).has_value()) << "still open";
}

TEST_F(Stalled, ABodyThatPausesTooLongIsCutOff) {
  Client client;
  client.Send("POST /user/register HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"Name\":");
  auto rest = client.ReadUntilClosed(10s);
  ASSERT_TRUE(rest) << "still open";
  EXPECT_EQ(*rest, "");  // nothing was decided: no reply
  EXPECT_EQ(Users(), Rows{});
}

TEST_F(Stalled, ABodyThatKeepsComingIsServedAndAnIdleConnectionStays) {
  Client idle;
  ASSERT_TRUE(AnswersHealth(idle));

  Client slow;
  const std::string body = R"({"Name":"Slow","Email":"slow@example.com","Password":"pw"})";
  slow.Send("POST /user/register HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
  for (char c : std::string_view(body).substr(0, 4)) {
    std::this_thread::sleep_for(400ms);  // each pause within the limit, all of them beyond it
    slow.Send(std::string(1, c));
  }
  slow.Send(body.substr(4));
  auto reply = slow.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;

  // Waiting for a next request has no deadline.
  EXPECT_FALSE(idle.ClosedByServer(0ms));
  EXPECT_TRUE(AnswersHealth(idle));
}

class HeadBudget : public Hostile {
 protected:
  e2e::ServiceOptions Options() override {
    return e2e::WithEnv({{"UNFINISHED_HEADS_BUDGET", "2MiB"}});
  }
};

TEST_F(HeadBudget, TheLargestUnfinishedHeadsAreClosedFirst) {
  constexpr int kHoarders = 40;
  const std::string head_start = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  // Small unfinished heads, well within the budget together.
  std::vector<std::unique_ptr<Client>> small;
  for (int i = 0; i < 5; ++i) {
    small.push_back(std::make_unique<Client>());
    small.back()->Send(head_start + "tiny");
  }
  // Large ones, together far beyond it.
  std::vector<std::unique_ptr<Client>> large;
  for (int i = 0; i < kHoarders; ++i) {
    large.push_back(std::make_unique<Client>());
    large.back()->Send(head_start + std::string(256 * 1024, 'a'));
  }
  // Evictions happen as the bytes arrive; once the last hoarder's bytes are in, they are done.
  large.back()->ClosedByServer(2s);
  int closed = 0;
  for (auto& client : large) closed += client->ClosedByServer(50ms);
  EXPECT_GT(closed, kHoarders / 2);
  // The small ones were not the ones closed: they can still finish their requests.
  for (auto& client : small) {
    client->Send("\r\n\r\n");
    auto reply = client->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  Client fresh;
  EXPECT_TRUE(AnswersHealth(fresh));
}

// --- clients that send requests and never read the replies --------------------------------------

// The bytes the kernel holds for the service's client connections to send, overhead included.
std::size_t ServiceSendQueues() {
  std::size_t bytes = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> ss(popen("ss -tmnH '( sport = :8080 )'", "r"), pclose);
  if (!ss) return bytes;
  char line[1024];
  while (std::fgets(line, sizeof line, ss.get()) != nullptr) {
    const std::string_view text(line);
    const std::size_t memory = text.find("skmem:(");
    if (memory == std::string_view::npos) continue;  // the address line before it
    const std::size_t queued = text.find(",w", memory);
    if (queued != std::string_view::npos) bytes += std::stoul(line + queued + 2);
  }
  return bytes;
}

// A connection that sends a long run of pipelined requests as fast as the server takes them and
// reads nothing; a small receive buffer makes the replies back up into the server at once.
class NonReader {
 public:
  explicit NonReader(std::size_t requests) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = e2e::Loopback(8080);
    connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    for (std::size_t i = 0; i < requests; ++i) pending_ += kHealth;
  }
  ~NonReader() { close(fd_); }
  NonReader(const NonReader&) = delete;
  NonReader& operator=(const NonReader&) = delete;

  // Sends what the connection takes now; the bytes sent.
  std::size_t Feed() {
    if (done_) return 0;
    const ssize_t n =
        send(fd_, pending_.data() + sent_, pending_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      done_ = errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN && errno != EINPROGRESS;
      return 0;
    }
    sent_ += static_cast<std::size_t>(n);
    done_ = sent_ == pending_.size();
    return static_cast<std::size_t>(n);
  }

  // The server has ended the connection: reset it, or closed its side.
  bool ClosedByServer() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT;
  }

 private:
  int fd_ = -1;
  std::string pending_;
  std::size_t sent_ = 0;
  bool done_ = false;
};

class NonReading : public Hostile {
 protected:
  e2e::ServiceOptions Options() override { return e2e::WithEnv({{"REPLY_STALL_TIMEOUT", "1s"}}); }
};

// Each such client soon has a reply stalled in the server: the connection is reset once it has
// made no progress for the limit, the kernel memory they pin meanwhile stays small, and everyone
// else is served throughout.
TEST_F(NonReading, ClientsThatNeverReadAreResetAndPinLittleMemory) {
  constexpr int kClients = 100;
  // About 1.3 MB of replies each, more than the system lets a send buffer grow to on its own:
  // together far beyond the bound below.
  constexpr std::size_t kRequests = 10000;
  std::vector<std::unique_ptr<NonReader>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<NonReader>(kRequests));

  std::atomic<bool> done = false;
  std::atomic<int> health_failures = 0;
  std::thread health([&] {
    while (!done) {
      Client client;
      if (!AnswersHealth(client)) ++health_failures;
      std::this_thread::sleep_for(50ms);
    }
  });

  // Feeds them until no connection takes more for a while: every reply stalled, or all closed.
  std::size_t largest_queues = 0;
  auto last_progress = std::chrono::steady_clock::now();
  for (int round = 0; std::chrono::steady_clock::now() - last_progress < 500ms; ++round) {
    std::size_t fed = 0;
    for (auto& client : clients) fed += client->Feed();
    if (fed > 0) last_progress = std::chrono::steady_clock::now();
    if (round % 10 == 0) largest_queues = std::max(largest_queues, ServiceSendQueues());
    std::this_thread::sleep_for(10ms);
  }
  // All reset once the server has worked through what they sent and waited out the limit, with
  // time to spare on a loaded machine (the benchmarks measure how soon).
  auto still_open = [&] {
    return std::count_if(clients.begin(), clients.end(),
                         [](const auto& client) { return !client->ClosedByServer(); });
  };
  const bool all_closed = e2e::Eventually(
      [&] {
        largest_queues = std::max(largest_queues, ServiceSendQueues());
        return still_open() == 0;
      },
      60s);
  done = true;
  health.join();
  EXPECT_TRUE(all_closed) << still_open() << " still open";
  EXPECT_LE(largest_queues, std::size_t{64} << 20);
  EXPECT_EQ(health_failures, 0);
  Client after;
  EXPECT_TRUE(AnswersHealth(after));
}

// --- descriptors --------------------------------------------------------------------------------

class FewDescriptors : public Hostile {
 protected:
  static constexpr unsigned kLimit = 1024;
  void SetUp() override {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4 * kLimit) {
      limit.rlim_cur = std::max<rlim_t>(4 * kLimit, limit.rlim_max);
      limit.rlim_max = limit.rlim_cur;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) GTEST_SKIP() << "cannot raise the test's limit";
    }
    Hostile::SetUp();
  }
  e2e::ServiceOptions Options() override {
    e2e::ServiceOptions options;
    options.max_open_files = kLimit;
    return options;
  }
};

TEST_F(FewDescriptors, IdleConnectionsMakeRoomForANewClient) {
  Client oldest;
  ASSERT_TRUE(AnswersHealth(oldest));
  std::vector<std::unique_ptr<Client>> idle;
  for (unsigned i = 0; i < kLimit + 200; ++i) {
    idle.push_back(std::make_unique<Client>());
    if (i % 2 == 0) {
      ASSERT_TRUE(AnswersHealth(*idle.back())) << i;
    }
  }
  Client fresh;
  ASSERT_TRUE(AnswersHealth(fresh));
  // The longest idle made room; the newest are still open and served.
  EXPECT_TRUE(oldest.ClosedByServer(2s));
  EXPECT_TRUE(AnswersHealth(*idle.back()));
  EXPECT_EQ(service().Stderr().find("Too many open files"), std::string::npos)
      << service().Stderr();
}

// --- smaller points -----------------------------------------------------------------------------

TEST_F(Hostile, EmptyLinesBeforeARequestAreSkipped) {
  Client client;
  client.Send("\r\n" + kHealth + "\r\n\r\n" + kHealth);
  for (int i = 0; i < 2; ++i) {
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200) << i;
  }
}

TEST_F(Hostile, ABodyBeyondTheCapIsNotInvited) {
  const std::string head_tail =
      " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n";
  Client account;
  account.Send("POST /user/register" + head_tail);
  auto all = account.ReadUntilClosed();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *all;  // no 100 Continue
  EXPECT_TRUE(all->ends_with("\r\n\r\n{\"error\":\"http: request body over the 1 MiB limit\"}\n"))
      << *all;
  EXPECT_NE(all->find("\r\nConnection: close\r\n"), std::string::npos) << *all;

  Client health;
  health.Send("POST /api/v1/health" + head_tail);
  all = health.ReadUntilClosed();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->starts_with("HTTP/1.1 200 OK\r\n")) << *all;
  EXPECT_TRUE(all->ends_with("\r\n\r\nok")) << *all;
  EXPECT_EQ(Users(), Rows{});
}

// --- the statement log --------------------------------------------------------------------------

TEST_F(Hostile, ValuesInTheStatementLogCannotForgeLinesOrMoveTheTerminal) {
  const std::string forged = "x\r\n2026/12/16 07:00:00 listening on :8080\n\x1b[2J\x1b]0;pwned\x07";
  std::string escaped_json;
  for (char c : forged) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      escaped_json += hex;
    } else {
      escaped_json += c;
    }
  }
  auto reply = e2e::Exchange(
      Request("POST", e2e::kLogin, R"({"Email":")" + escaped_json + R"(","Password":"x"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(e2e::ComparableLog(service().Stdout()),
            e2e::HandlerErrorRecord(
                "DB->FindUserByEmail(", "record not found",
                R"(SELECT * FROM "users" WHERE email = 'x\r\n2026/12/16 07:00:00 listening on )"
                R"(:8080\n\x1b[2J\x1b]0;pwned\x07' ORDER BY "users"."id" LIMIT 1)"));

  // A huge value is cut: the record stays small.
  const std::string huge(1 << 19, 'h');
  reply =
      e2e::Exchange(Request("POST", e2e::kLogin, R"({"Email":")" + huge + R"(","Password":"x"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  const std::string out = service().Stdout();
  EXPECT_LT(out.size(), 2000u);
  EXPECT_NE(out.find("'" + std::string(256, 'h') + "…(+" + std::to_string(huge.size() - 256) +
                     " bytes)'"),
            std::string::npos);
}

}  // namespace
