// Many connections at once, slow and misbehaving clients, and long pipelines: none of them may keep
// the service from answering everyone else.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/fixture.hpp"

namespace {

using e2e::AnswersHealth;

using e2e::Client;
using e2e::Request;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdleConnections = 10000;
// The test's own connections plus what else it has open; the service inherits the limit.
constexpr rlim_t kDescriptorsNeeded = kIdleConnections + 1024;

const std::string kHealth = Request("GET", "/api/v1/health");

// Raises this process's open-file limit to at least `needed`; false when it cannot go that high.
bool RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  limit.rlim_cur = std::max(needed, limit.rlim_max);
  limit.rlim_max = limit.rlim_cur;  // going past the hard limit needs privileges
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? 0 : static_cast<size_t>(std::distance(entries, {}));
}

class Connections : public e2e::ServiceTest {
 protected:
  void SetUp() override {
    if (!RaiseDescriptorLimit(kDescriptorsNeeded)) {
      GTEST_SKIP() << "the open-file limit cannot be raised to " << kDescriptorsNeeded;
    }
    ServiceTest::SetUp();
  }
};

TEST_F(Connections, TenThousandIdleConnectionsLeaveTheServiceAnswering) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    auto client = std::make_unique<Client>();
    ASSERT_TRUE(client->connected()) << "connection " << i;
    // Half of them have served a request and wait as kept-alive connections.
    if (i % 2 == 0) {
      ASSERT_TRUE(AnswersHealth(*client)) << "connection " << i;
    }
    idle.push_back(std::move(client));
  }
  EXPECT_GE(OpenDescriptors(service().pid()), static_cast<size_t>(kIdleConnections));

  Client fresh;
  EXPECT_TRUE(AnswersHealth(fresh));
  auto registered = e2e::Exchange(e2e::RegisterRequest("Ann", "ann@example.com", "secret"));
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 200) << registered->body;
  // The oldest, the newest and some in between are still served.
  for (int i = 0; i < kIdleConnections; i += 997) {
    EXPECT_TRUE(AnswersHealth(*idle[i])) << "connection " << i;
  }
  EXPECT_TRUE(AnswersHealth(*idle.back()));

  idle.clear();
  EXPECT_TRUE(service().running());
  Client after;
  EXPECT_TRUE(AnswersHealth(after));
}

TEST_F(Connections, ClientsSendingByteByByteDoNotDelayOthers) {
  constexpr int kSlowClients = 1000;
  const std::string kPost = Request("POST", "/api/v1/health", "hello");
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<Client>());
    ASSERT_TRUE(slow.back()->connected()) << "connection " << i;
  }
  // Half of them send a body too, which the server reads before the handler runs.
  auto request_of = [&](int i) -> const std::string& { return i % 2 == 0 ? kHealth : kPost; };

  std::atomic<bool> dribbling = true;
  std::vector<Clock::duration> latencies;
  std::thread other([&] {
    while (dribbling) {
      auto start = Clock::now();
      auto reply = e2e::Exchange(kHealth);
      latencies.push_back(Clock::now() - start);
      EXPECT_TRUE(reply && reply->status == 200);
      std::this_thread::sleep_for(20ms);
    }
  });
  for (size_t at = 0; at < kPost.size(); ++at) {
    for (int i = 0; i < kSlowClients; ++i) {
      if (at < request_of(i).size()) slow[i]->Send(request_of(i).substr(at, 1));
    }
    std::this_thread::sleep_for(50ms);
  }
  dribbling = false;
  other.join();

  for (int i = 0; i < kSlowClients; ++i) {
    auto reply = slow[i]->ReadReply();
    ASSERT_TRUE(reply) << "slow client " << i;
    EXPECT_EQ(reply->status, 200) << "slow client " << i;
  }
  ASSERT_GE(latencies.size(), 10u);
  std::sort(latencies.begin(), latencies.end());
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  RecordProperty("health_requests", static_cast<int>(latencies.size()));
  RecordProperty("health_median_ms", static_cast<int>(ms(latencies[latencies.size() / 2])));
  RecordProperty("health_max_ms", static_cast<int>(ms(latencies.back())));
  // Generous bounds: requests stuck behind the slow ones would wait for all of them, for most of
  // the three seconds the dribble lasts. One slow request alone is a busy machine (the suites run
  // side by side), not a server that waits for its slowest clients.
  const Clock::duration p90 = latencies[latencies.size() * 9 / 10];
  EXPECT_LT(p90, 1s) << "median " << ms(latencies[latencies.size() / 2]) << " ms";
  EXPECT_LT(latencies.back(), 5s) << "p90 " << ms(p90) << " ms";
}

TEST_F(Connections, AThousandPipelinedRequestsAreAnsweredInOrder) {
  constexpr int kRequests = 1000;
  struct Expected {
    int status;
    std::string location;
  };
  std::string requests;
  std::vector<Expected> expected;
  for (int i = 0; i < kRequests; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        requests += kHealth;
        expected.push_back({200, ""});
        break;
      case 1:  // each redirect names its request
        requests += Request("GET", "/p//" + n);
        expected.push_back({301, "/p/" + n});
        break;
      case 2:
        requests += Request("GET", "/missing/" + n);
        expected.push_back({404, ""});
        break;
      default:  // answered after work on other threads (database, hashing)
        requests += e2e::LoginRequest("nobody" + n + "@example.com", "x");
        expected.push_back({401, ""});
    }
  }
  Client client;
  // The replies may fill the socket buffers before all requests are written: send meanwhile, and
  // read every reply so that the sender can finish.
  std::jthread sender([&] { client.Send(requests); });
  std::vector<std::string> wrong;
  for (int i = 0; i < kRequests; ++i) {
    auto reply = client.ReadReply();
    if (!reply) {
      wrong.push_back("reply " + std::to_string(i) + " missing");
      break;
    }
    if (reply->status != expected[i].status || reply->Get("Location") != expected[i].location) {
      wrong.push_back("reply " + std::to_string(i) + ": " + reply->status_line + " " +
                      reply->Get("Location"));
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>());
  sender.join();
  EXPECT_TRUE(AnswersHealth(client));
}

// Bytes that cannot begin a request: random ones, and random printable lines.
std::vector<std::string> Garbage(int count) {
  std::mt19937 random(20240607);
  std::vector<std::string> garbage;
  for (int i = 0; i < count; ++i) {
    std::string bytes;
    int size = std::uniform_int_distribution(1, 2000)(random);
    if (i % 2 == 0) {
      std::uniform_int_distribution<int> byte(0, 255);
      for (int k = 0; k < size; ++k) bytes += static_cast<char>(byte(random));
    } else {
      std::uniform_int_distribution<int> printable(' ', '~');
      std::uniform_int_distribution<int> line_end(0, 40);
      for (int k = 0; k < size; ++k) {
        bytes += line_end(random) == 0 ? '\n' : static_cast<char>(printable(random));
      }
      bytes += "\r\n\r\n";
    }
    garbage.push_back(std::move(bytes));
  }
  return garbage;
}

TEST_F(Connections, GarbageIsAnswered400OrClosedAndOthersAreStillServed) {
  constexpr int kThreads = 4;
  const auto garbage = Garbage(400);
  std::atomic<size_t> next = 0;
  std::atomic<int> answered = 0;
  std::atomic<int> closed_silently = 0;
  std::mutex failures_mutex;
  std::vector<std::string> failures;

  std::atomic<bool> sending = true;
  std::atomic<int> served = 0;
  std::thread other([&] {
    Client kept;
    while (sending) {
      EXPECT_TRUE(AnswersHealth(kept));
      ++served;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < garbage.size();) {
        Client client;
        // Every third connection has served a request before: the garbage follows on its heels.
        if (i % 3 == 0 && !AnswersHealth(client)) {
          std::lock_guard lock(failures_mutex);
          failures.push_back("garbage " + std::to_string(i) + ": no answer before it");
          continue;
        }
        client.Send(garbage[i]);
        client.ShutdownWrite();
        auto rest = client.ReadUntilClosed();
        if (rest && rest->empty()) {
          ++closed_silently;
        } else if (rest && rest->starts_with("HTTP/1.1 400 Bad Request\r\n")) {
          ++answered;
        } else {
          std::lock_guard lock(failures_mutex);
          failures.push_back("garbage " + std::to_string(i) + ": " +
                             (rest ? "answered " + rest->substr(0, 40) : "not closed"));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  sending = false;
  other.join();

  EXPECT_EQ(failures, std::vector<std::string>());
  EXPECT_GT(answered, 0);
  EXPECT_GT(served, 0);
  RecordProperty("answered_400", answered.load());
  RecordProperty("closed_silently", closed_silently.load());
  EXPECT_TRUE(service().running());
  Client after;
  EXPECT_TRUE(AnswersHealth(after));
}

}  // namespace
