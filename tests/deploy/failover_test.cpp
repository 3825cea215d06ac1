// PostgreSQL failover as docs/operations.md tells it, its commands run as written: two Debian
// clusters of this machine stand for the two database hosts (a primary and its synchronous
// standby), and the service's DATABASE_URL names both with target_session_attrs=read-write. Under a
// load of registrations the primary crashes and the standby is promoted with the guide's command:
// the service serves again within seconds without a restart, and every registration it answered 200
// is on the new primary.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/account_requests.hpp"
#include "tests/e2e/harness/client.hpp"
#include "tests/e2e/harness/service.hpp"
#include "tests/e2e/harness/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr std::string_view kDatabase = "authsvc";
constexpr std::string_view kGuide = AUTHSVC_SOURCE_DIR "/docs/operations.md";

std::string Quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command from / (the test's directory may be one that the postgres user cannot
// enter, such as a clone under /root); its standard output, or nothing when it failed.
std::optional<std::string> Run(const std::string& command) {
  FILE* pipe = popen(("cd / && " + command + " 2>&1").c_str(), "r");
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

// The commands of the guide's block marked "<!-- failover: NAME -->": the indented lines that
// follow the mark, unindented.
std::string GuideCommands(std::string_view name) {
  std::ifstream guide{std::string(kGuide)};
  const std::string mark = "<!-- failover: " + std::string(name) + " -->";
  std::string line, commands;
  bool inside = false;
  while (std::getline(guide, line)) {
    if (!inside) {
      inside = line == mark;
    } else if (line.starts_with("    ")) {
      commands += line.substr(4) + "\n";
    } else {
      break;
    }
  }
  return commands;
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

// A port nothing listens on, below the kernel's range for outgoing connections (as scripts/pg.sh
// chooses them).
int FreePort() {
  for (int port = 20000 + getpid() % 5000;; ++port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
}

// A cluster made by Debian's tools as the package postgresql-15 makes "15 main", standing for one
// database host; dropped at the end. Its tools run it here, not under systemd (which would start
// it outside this test's network namespace).
class DebianCluster {
 public:
  explicit DebianCluster(std::string name) : name_(std::move(name)), port_(FreePort()) {
    created_ = Run(kTools + "pg_createcluster 15 " + name_ + " -p " + std::to_string(port_) +
                   " --start --start-conf=manual")
                   .has_value();
  }
  ~DebianCluster() {
    if (created_) Run(kTools + "pg_dropcluster --stop 15 " + name_);
  }
  DebianCluster(const DebianCluster&) = delete;
  DebianCluster& operator=(const DebianCluster&) = delete;

  bool created() const { return created_; }
  int port() const { return port_; }
  std::string cluster() const { return "15 " + name_; }
  // A crash: no clean shutdown.
  bool Crash() {
    return Run(kTools + "pg_ctlcluster 15 " + name_ + " stop -m immediate").has_value();
  }
  // A statement's rows as psql prints them unaligned, run as the postgres user.
  std::optional<std::string> Psql(const std::string& sql) {
    return Run("runuser -u postgres -- psql -p " + std::to_string(port_) + " -Atc " + Quoted(sql));
  }

  static inline const std::string kTools = "_SYSTEMCTL_SKIP_REDIRECT=1 ";

 private:
  std::string name_;
  int port_;
  bool created_ = false;
};

// The guide's settings for this machine: both hosts are 127.0.0.1, told apart by their ports.
struct Hosts {
  const DebianCluster& primary;
  const DebianCluster& standby;
  std::string authsvc_password;
  std::string replication_password;

  // Runs the guide's block NAME on `host`, as root, with the settings it begins with.
  bool RunOn(const DebianCluster& host, std::string_view name) const {
    std::string commands = GuideCommands(name);
    if (commands.empty()) {
      ADD_FAILURE() << "no block \"" << name << "\" in " << kGuide;
      return false;
    }
    std::string settings = DebianCluster::kTools + "CLUSTER=" + Quoted(host.cluster()) +
                           " PRIMARY=127.0.0.1 PRIMARY_PORT=" + std::to_string(primary.port()) +
                           " STANDBY=127.0.0.1 STANDBY_PORT=" + std::to_string(standby.port()) +
                           " NETWORK=127.0.0.1/32 AUTHSVC_PASSWORD=" + authsvc_password +
                           " REPLICATION_PASSWORD=" + replication_password;
    return Run(settings + " bash -euo pipefail -c " + Quoted(commands)).has_value();
  }

  // The URL of the service's database on `host`, as its role.
  std::string Url(const DebianCluster& host) const {
    return "postgres://authsvc:" + authsvc_password + "@127.0.0.1:" + std::to_string(host.port()) +
           "/" + std::string(kDatabase);
  }
};

std::string RandomPassword() {
  std::random_device random;
  std::string password;
  for (int i = 0; i < 24; ++i) password += "0123456789abcdef"[random() % 16];
  return password;
}

struct Registration {
  std::string email;
  int status = 0;
  Clock::time_point sent, answered;
};

TEST(Failover, TheGuidesRecipeKeepsEveryAcknowledgedAccountAndServesOnThePromotedStandby) {
  ASSERT_TRUE(e2e::PortIsFree());
  const std::string suffix = std::to_string(getpid());
  DebianCluster primary("authsvc-primary-" + suffix);
  DebianCluster standby("authsvc-standby-" + suffix);
  ASSERT_TRUE(primary.created() && standby.created());
  const Hosts hosts{primary, standby, RandomPassword(), RandomPassword()};
  ASSERT_TRUE(hosts.RunOn(primary, "primary"));
  ASSERT_TRUE(hosts.RunOn(standby, "standby"));
  ASSERT_TRUE(hosts.RunOn(primary, "synchronous"));
  ASSERT_TRUE(e2e::Eventually(
      [&] { return primary.Psql("SELECT sync_state FROM pg_stat_replication") == "sync"; }, 60s))
      << "the standby never became synchronous";
  EXPECT_EQ(standby.Psql("SHOW synchronous_standby_names"), "");

  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = "postgres://authsvc@127.0.0.1:" + std::to_string(primary.port()) +
                                ",127.0.0.1:" + std::to_string(standby.port()) + "/" +
                                std::string(kDatabase) + "?target_session_attrs=read-write";
  options.env["PGPASSWORD"] = hosts.authsvc_password;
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

  EXPECT_TRUE(e2e::Eventually([&] { return answered() >= 20; }, 60s)) << service.Stderr();
  const auto crash = Clock::now();
  ASSERT_TRUE(primary.Crash());
  ASSERT_TRUE(hosts.RunOn(standby, "promote"));
  const auto promoted = Clock::now();
  const bool serving = e2e::Eventually([&] { return successes_after(promoted) >= 20; }, 60s);
  stopping = true;
  for (auto& client : clients) client.join();
  EXPECT_TRUE(serving) << "no successful registration after the promotion:\n" << service.Stderr();
  EXPECT_TRUE(service.running());

  // Every registration answered 200 is on the new primary, once.
  auto stored = Query(hosts.Url(standby), "SELECT email, count(*) FROM users GROUP BY email");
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
