// Many registrations at the same moment: each gets an account of its own, and an address used by
// all of them logs in as the account with the lowest id.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/fixture.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 200;
// Every registration hashes at cost 10 on a few cores: the last answer comes after all others.
constexpr auto kReplyTimeout = 90s;

struct Registered {
  int status = 0;
  std::optional<std::uint64_t> id;
  std::string body;
};

// Sends `requests` on connections of their own, all released at the same moment.
std::vector<Registered> SendTogether(const std::vector<std::string>& requests) {
  std::vector<Registered> results(requests.size());
  std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      e2e::Client client;
      start.arrive_and_wait();
      client.Send(requests[i]);
      if (auto reply = client.ReadReply(false, kReplyTimeout)) {
        results[i] = {reply->status, e2e::TokenUserId(*reply), reply->body};
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return results;
}

// Every registration is to be served here, however slowly a loaded test machine hashes.
class ConcurrentRegistrations : public e2e::ServiceTest {
 protected:
  e2e::ServiceOptions Options() override { return e2e::WithEnv({{"HASH_QUEUE_LIMIT", "10m"}}); }
};

TEST_F(ConcurrentRegistrations, DistinctAddressesGetDistinctAccounts) {
  std::vector<std::string> requests;
  for (int i = 0; i < kClients; ++i) {
    requests.push_back(e2e::RegisterRequest("user " + std::to_string(i),
                                            "user" + std::to_string(i) + "@example.com",
                                            "password " + std::to_string(i)));
  }
  auto results = SendTogether(requests);

  std::map<std::uint64_t, std::string> emails_by_id;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(results[i].status, 200) << "registration " << i << ": " << results[i].body;
    ASSERT_TRUE(results[i].id) << "registration " << i;
    EXPECT_NE(*results[i].id, 0u);
    bool fresh =
        emails_by_id.emplace(*results[i].id, "user" + std::to_string(i) + "@example.com").second;
    EXPECT_TRUE(fresh) << "id " << *results[i].id << " given twice";
  }
  std::map<std::uint64_t, std::string> stored;
  for (const auto& row : database().Query("SELECT id, email FROM users")) {
    stored.emplace(std::stoull(row[0]), row[1]);
  }
  EXPECT_EQ(stored, emails_by_id);
}

TEST_F(ConcurrentRegistrations, OneAddressGetsManyAccountsAndLogsInAsTheLowestId) {
  constexpr std::string_view kEmail = "shared@example.com";
  std::vector<std::string> requests;
  for (int i = 0; i < kClients; ++i) {
    requests.push_back(
        e2e::RegisterRequest("user " + std::to_string(i), kEmail, "password " + std::to_string(i)));
  }
  auto results = SendTogether(requests);

  std::set<std::uint64_t> ids;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(results[i].status, 200) << "registration " << i << ": " << results[i].body;
    ASSERT_TRUE(results[i].id) << "registration " << i;
    ids.insert(*results[i].id);
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kClients));
  EXPECT_EQ(
      database().Query("SELECT count(*), min(id) FROM users WHERE email = 'shared@example.com'"),
      (std::vector<std::vector<std::string>>{
          {std::to_string(kClients), std::to_string(*ids.begin())}}));

  auto lowest = std::find_if(results.begin(), results.end(),
                             [&](const Registered& r) { return r.id == *ids.begin(); });
  auto highest = std::find_if(results.begin(), results.end(),
                              [&](const Registered& r) { return r.id == *ids.rbegin(); });
  std::string lowest_password = "password " + std::to_string(lowest - results.begin());
  std::string highest_password = "password " + std::to_string(highest - results.begin());

  auto login = e2e::Exchange(e2e::LoginRequest(kEmail, lowest_password));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(e2e::TokenUserId(*login), *ids.begin());

  // Every other account with this address is shadowed by the lowest one.
  auto shadowed = e2e::Exchange(e2e::LoginRequest(kEmail, highest_password));
  ASSERT_TRUE(shadowed);
  EXPECT_EQ(shadowed->status, 401);
  EXPECT_EQ(e2e::ErrorText(*shadowed),
            "bcrypt: the stored hash is not the hash of the given password");
  EXPECT_EQ(shadowed->Get("Set-Cookie"), "");
}

}  // namespace
