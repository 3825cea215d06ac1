// PostgreSQL failover as the README describes it: a primary with a synchronous streaming standby,
// the service's DATABASE_URL naming both with target_session_attrs=read-write. Under a load of
// registrations the primary crashes and the standby is promoted: the service serves again within
// seconds without a restart, and every registration it answered 200 is on the new primary.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/client.hpp"
#include "tests/e2e/harness/cluster.hpp"
#include "tests/e2e/harness/service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr std::string_view kDatabase = "authsvc";
// PostgreSQL's tools as their own user, from / (the test's directory may be one that user cannot
// enter, such as a clone under /root).
const std::string kAsPostgres = "cd / && runuser -u postgres -- ";

// Runs a shell command; its standard output, or nothing when it failed.
std::optional<std::string> Run(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[256];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << command << ":\n" << out;
    return std::nullopt;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

// Rows of `sql` on the database at `url`, or nothing when it failed.
std::optional<std::vector<std::vector<std::string>>> Query(const std::string& url,
                                                           const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::nullopt;
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result.get()); ++c)
      row.emplace_back(PQgetvalue(result.get(), r, c));
  }
  return rows;
}

template <class Condition>
bool Eventually(Condition done, std::chrono::seconds timeout = 60s) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A hot standby streaming from `primary`, made with pg_basebackup (a fast checkpoint first, rather
// than waiting for a spread one) and run by scripts/pg.sh on a port of its own; promoted on demand.
class Standby {
 public:
  explicit Standby(const e2e::PrivateCluster& primary) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "authsvc-standby.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    if (!Run("chown postgres: " + dir_ + " && " + kAsPostgres +
             "/usr/lib/postgresql/15/bin/pg_basebackup -D " + dir_ + "/data -h 127.0.0.1 -p " +
             PortOf(primary.url()) + " -U postgres -X stream -R -c fast")) {
      return;
    }
    url_ = Run(std::string(AUTHSVC_SOURCE_DIR) + "/scripts/pg.sh start " + dir_).value_or("");
  }
  ~Standby() {
    if (dir_.empty()) return;
    Run(std::string(AUTHSVC_SOURCE_DIR) + "/scripts/pg.sh stop " + dir_ + " immediate");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& url() const { return url_; }
  bool Promote() {
    return Run(kAsPostgres + "/usr/lib/postgresql/15/bin/pg_ctl -D " + dir_ + "/data -w promote")
        .has_value();
  }

 private:
  std::string dir_;
  std::string url_;
};

std::string WithDatabase(const std::string& url, std::string_view database) {
  return url.substr(0, url.rfind('/') + 1) + std::string(database);
}

struct Registration {
  std::string email;
  int status = 0;
  Clock::time_point sent, answered;
};

TEST(Failover, ThePromotedStandbyServesWithEveryAcknowledgedAccount) {
  ASSERT_TRUE(e2e::PortIsFree());
  e2e::PrivateCluster primary({"wal_level=replica", "max_wal_senders=4", "hot_standby=on"});
  ASSERT_FALSE(primary.url().empty());
  ASSERT_TRUE(Query(primary.url(), "CREATE DATABASE " + std::string(kDatabase)));
  Standby standby(primary);
  ASSERT_FALSE(standby.url().empty());
  // From now on every commit waits until the standby has the transaction: no acknowledged account
  // is lost. (Set once the standby streams: before, a commit would wait for it forever.)
  ASSERT_TRUE(Query(primary.url(), "ALTER SYSTEM SET synchronous_standby_names = '*'"));
  ASSERT_TRUE(Query(primary.url(), "ALTER SYSTEM SET synchronous_commit = on"));
  ASSERT_TRUE(Query(primary.url(), "SELECT pg_reload_conf()"));
  ASSERT_TRUE(Eventually([&] {
    auto rows = Query(primary.url(), "SELECT sync_state FROM pg_stat_replication");
    return rows && rows->size() == 1 && (*rows)[0][0] == "sync";
  })) << "the standby never became synchronous";

  const std::string url = "postgres://postgres@127.0.0.1:" + PortOf(primary.url()) +
                          ",127.0.0.1:" + PortOf(standby.url()) + "/" + std::string(kDatabase) +
                          "?target_session_attrs=read-write";
  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = url;
  options.env["JWT_KEY"] = "failover-signing-key";
  e2e::Service service(std::move(options));
  ASSERT_TRUE(service.running()) << service.Stderr();

  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<Registration> registrations;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int n = 0; n < 5000 && !stopping; ++n) {
        Registration r;
        r.email = "failover-" + std::to_string(client) + "-" + std::to_string(n) + "@test";
        r.sent = Clock::now();
        auto reply = e2e::Exchange(e2e::RegisterRequest("Failover", r.email, "pw"));
        r.answered = Clock::now();
        r.status = reply ? reply->status : 0;
        std::lock_guard lock(mutex);
        registrations.push_back(r);
      }
    });
  }
  auto answered = [&] {
    std::lock_guard lock(mutex);
    return registrations.size();
  };
  auto successes_after = [&](Clock::time_point since) {
    std::lock_guard lock(mutex);
    return std::count_if(registrations.begin(), registrations.end(),
                         [&](const Registration& r) { return r.status == 200 && r.sent > since; });
  };

  EXPECT_TRUE(Eventually([&] { return answered() >= 20; })) << service.Stderr();
  const auto crash = Clock::now();
  ASSERT_TRUE(primary.Stop("immediate"));
  ASSERT_TRUE(standby.Promote());
  const auto promoted = Clock::now();
  const bool serving = Eventually([&] { return successes_after(promoted) >= 20; });
  stopping = true;
  for (auto& client : clients) client.join();
  EXPECT_TRUE(serving) << "no successful registration after the promotion:\n" << service.Stderr();
  EXPECT_TRUE(service.running());

  // Every registration answered 200 is on the new primary, once.
  const std::string promoted_url = WithDatabase(standby.url(), kDatabase);
  auto stored = Query(promoted_url, "SELECT email, count(*) FROM users GROUP BY email");
  ASSERT_TRUE(stored);
  std::set<std::string> on_new_primary;
  for (const auto& row : *stored) {
    EXPECT_EQ(row[1], "1") << row[0] << " stored more than once";
    on_new_primary.insert(row[0]);
  }
  std::size_t acknowledged = 0, lost = 0, failed = 0;
  Clock::time_point first_failure = Clock::time_point::max(), last_failure{};
  for (const Registration& r : registrations) {
    if (r.status == 200) {
      ++acknowledged;
      if (!on_new_primary.contains(r.email)) {
        ++lost;
        ADD_FAILURE() << "acknowledged but not on the new primary: " << r.email;
      }
      continue;
    }
    ++failed;
    first_failure = std::min(first_failure, r.sent);
    last_failure = std::max(last_failure, r.answered);
  }
  // The new primary also serves logins of accounts registered before the crash.
  auto login = e2e::Exchange(e2e::LoginRequest(registrations.front().email, "pw"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, registrations.front().status == 200 ? 200 : 401);

  const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
  std::printf(
      "failover: primary crashed, standby promoted %.2f s later; %zu registrations, %zu answered "
      "200 (%zu of them lost), %zu failed over %.2f s\n",
      seconds(promoted - crash), registrations.size(), acknowledged, lost, failed,
      failed == 0 ? 0.0 : seconds(last_failure - first_failure));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::printf("skipped: the failover test runs PostgreSQL's tools as the postgres user\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
