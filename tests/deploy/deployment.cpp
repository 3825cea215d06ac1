/*
 * Runs the service's deployment on one machine for tests: PostgreSQL, PgBouncer and HAProxy,
 * service replicas in network namespaces of their own, and Prometheus on request. IsolateNetwork
 * belongs before a Deployment is made, since processes inherit the namespaces of the one that
 * starts them. The constructor brings up the shared parts; replicas, the second HAProxy and
 * Prometheus are started by their own methods. Configuration comes from the deploy directory, with
 * placeholders filled by FillTemplate or values passed in the environment. Files and logs go to
 * work_dir_, and Fail records why a start did not succeed.
 */
#include "tests/deploy/deployment.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/e2e/harness/client.hpp"

namespace deploy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeployDir = AUTHSVC_SOURCE_DIR "/deploy";
constexpr std::string_view kTopology = AUTHSVC_SOURCE_DIR "/tests/deploy/topology.sh";
constexpr std::string_view kGateway = "10.77.0.1";  // the test's end of the replicas' network
constexpr std::string_view kPgBouncerPort = "6432";
constexpr std::string_view kDatabase = "authsvc";
constexpr int kStatsPort = 8404;
// The second HAProxy can run beside the first, so it needs its own statistics port.
constexpr int kShippedStatsPort = 8405;
// Per-address limits no load of the test reaches.
constexpr std::string_view kNoLimit = "1000000";
constexpr std::string_view kAdminPassword = "deployment-test-admin-password";

// A file that cannot be opened gives empty text, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so the check of good() covers a write that fails only then.
  out.close();
  return out.good() && chmod(path.c_str(), 0644) == 0;
}

// Returns empty text on success and otherwise the reason, with the script's output. The 2>&1
// brings its error messages into the pipe too.
std::string Topology(std::string_view command) {
  std::string line = std::string(kTopology) + " " + std::string(command) + " " +
                     std::to_string(Deployment::kReplicas) + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return "cannot run " + line;
  std::string out;
  char chunk[256];
  // Reads to the end before pclose, so the script cannot block on a full pipe while pclose waits
  // for it.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  return pclose(pipe) == 0 ? "" : "topology.sh " + std::string(command) + " failed: " + out;
}

// Replica 1 is 10.77.0.11. These addresses have to agree with the ones topology.sh assigns.
std::string ReplicaAddress(int n) {
  return "10.77.0." + std::to_string(10 + n);
}

// The port of a cluster URL "postgres://user@host:port/db".
std::string PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  size_t slash = url.find('/', colon);
  return url.substr(colon + 1, slash - colon - 1);
}

// Polls every 50 ms. The condition is tested before the deadline, so it runs at least once even
// with a zero timeout.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An empty result covers both no connection and a reply other than 200, so callers can poll this
// while HAProxy starts.
std::optional<std::string> StatsCsv(int port = kStatsPort) {
  e2e::Client client(port);
  if (!client.connected()) return std::nullopt;
  client.Send(e2e::Request("GET", "/stats;csv", {}, {{"Connection", "close"}}));
  auto reply = client.ReadReply();
  if (!reply || reply->status != 200) return std::nullopt;
  return reply->body;
}

}  // namespace

// Returns empty text on success, otherwise the step that failed. Needs the privilege to create
// namespaces and mounts.
std::string IsolateNetwork() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  // Mounts made from now on (the namespaces' files under /run/netns) stay in this process's view.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  // The result is not checked: an existing directory is fine, and a missing one makes the mount
  // below fail.
  mkdir("/run/netns", 0755);
  if (mount("tmpfs", "/run/netns", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
    return std::string("mounting /run/netns: ") + std::strerror(errno);
  }
  // A new network namespace starts with loopback down, and PostgreSQL, HAProxy's statistics and
  // Prometheus are reached on 127.0.0.1.
  if (std::system("ip link set lo up") != 0) return "cannot bring up the loopback interface";
  return "";
}

// Copies the text in one pass, so inserted values are not searched for placeholders again. A name
// without a value or a "${" without "}" gives no result, which lets a placeholder added to a
// template show up as a failure. In "port=${P}" open is 5 and close is 8, so the name is the one
// character at 7.
std::optional<std::string> FillTemplate(std::string_view text,
                                        const std::map<std::string, std::string>& values) {
  std::string out;
  size_t at = 0;
  for (size_t open; (open = text.find("${", at)) != std::string_view::npos;) {
    size_t close = text.find('}', open);
    if (close == std::string_view::npos) return std::nullopt;
    auto value = values.find(std::string(text.substr(open + 2, close - open - 2)));
    if (value == values.end()) return std::nullopt;
    out.append(text.substr(at, open - at)).append(value->second);
    at = close + 1;
  }
  return out.append(text.substr(at));
}

// The order matters: the network comes first because PostgreSQL listens on the gateway address,
// PgBouncer needs the database and postgres_port_, and HAProxy comes last. Each failure returns
// early, and the destructor clears away what had been made by then.
Deployment::Deployment() {
  std::string pattern = (std::filesystem::temp_directory_path() / "authsvc-deploy.XXXXXX").string();
  // mkdtemp writes the final name into the pattern itself. work_dir_ is set only on success, so
  // the destructor never removes a directory that was not created here.
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("cannot make a work directory");
    return;
  }
  work_dir_ = pattern;
  chmod(work_dir_.c_str(), 0755);  // PgBouncer reads its files as the postgres user

  if (std::string failure = Topology("up"); !failure.empty()) {
    Fail(failure);
    return;
  }
  // Tells the destructor that there is a network to take down.
  network_up_ = true;
  // Connections from the replicas' network are counted in the server's log.
  cluster_ = std::make_unique<e2e::PrivateCluster>(std::vector<std::string>{
      "listen_addresses=127.0.0.1," + std::string(kGateway), "log_connections=on"});
  if (cluster_->url().empty()) {
    Fail("the PostgreSQL cluster did not start");
    return;
  }
  postgres_port_ = PortOf(cluster_->url());
  {
    // The enclosing block closes the file, so the new rule is on disk before pg_reload_conf()
    // makes the server read it.
    std::ofstream hba(cluster_->dir() + "/data/pg_hba.conf", std::ios::app);
    hba << "host all all 10.77.0.0/24 trust\n";
  }
  database_ = std::make_unique<e2e::TestDatabase>(cluster_->url());
  database_->Query("SELECT pg_reload_conf()");
  if (!StartPgBouncer()) return;
  haproxy_ = StartHaproxy("haproxy", kStatsPort,
                          {{"AUTHSVC_LOGINS_PER_MINUTE", std::string(kNoLimit)},
                           {"AUTHSVC_REGISTRATIONS_PER_MINUTE", std::string(kNoLimit)}});
  if (!haproxy_) return;
  ok_ = true;
}

// Stops users before what they use: replicas and proxies go before PgBouncer, that before the
// database, and the network once the processes in it are gone. Parts that were never started are
// null, and resetting them does nothing.
Deployment::~Deployment() {
  prometheus_.reset();
  for (auto& replica : replicas_) replica.reset();
  shipped_haproxy_.reset();
  haproxy_.reset();
  pgbouncer_.reset();
  database_.reset();
  cluster_.reset();
  if (network_up_) Topology("down");
  if (!work_dir_.empty()) {
    // With an error_code, a failed removal is reported there and not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(work_dir_, ignored);
  }
}

// Returns false so that a step can end with "return Fail(...)". A later failure replaces the
// earlier text.
bool Deployment::Fail(std::string text) {
  failure_ = std::move(text);
  ok_ = false;
  return false;
}

// Creates the service's role, fills in PgBouncer's two files and waits until it answers. Needs
// database_ and postgres_port_ to be set.
bool Deployment::StartPgBouncer() {
  // The service's role as the operations guide has it, with a password, and the database its own.
  database_->Query("CREATE ROLE authsvc LOGIN PASSWORD '" + std::string(kServicePassword) + "'");
  database_->Query("ALTER DATABASE " + database_->name() + " OWNER TO authsvc");
  // The server salts the password itself, so the stored secret is read back for userlist.txt and
  // not computed here.
  auto secret = database_->Query("SELECT rolpassword FROM pg_authid WHERE rolname = 'authsvc'");
  // The size is tested first, since secret[0] exists only if the role was found. A server set to
  // store MD5 passwords would fail the prefix test.
  if (secret.size() != 1 || !secret[0][0].starts_with("SCRAM-SHA-256$")) {
    return Fail("no SCRAM secret for the role authsvc");
  }
  const std::string userlist = work_dir_ + "/userlist.txt";
  auto users = FillTemplate(ReadFile(std::string(kDeployDir) + "/userlist.txt"),
                            {{"AUTHSVC_SCRAM_SECRET", secret[0][0]},
                             {"PGBOUNCER_ADMIN_PASSWORD", std::string(kAdminPassword)}});
  if (!users) return Fail("deploy/userlist.txt has a ${NAME} the test does not fill in");
  auto ini = FillTemplate(ReadFile(std::string(kDeployDir) + "/pgbouncer.ini"),
                          {{"AUTHSVC_DB", database_->name()},
                           {"POSTGRES_HOST", std::string(kGateway)},
                           {"POSTGRES_PORT", postgres_port_},
                           {"PGBOUNCER_LISTEN", std::string(kGateway)},
                           {"PGBOUNCER_PORT", std::string(kPgBouncerPort)},
                           {"PGBOUNCER_AUTH_TYPE", "scram-sha-256"},
                           {"PGBOUNCER_AUTH_FILE", userlist}});
  if (!ini) return Fail("deploy/pgbouncer.ini has a ${NAME} the test does not fill in");
  const std::string ini_path = work_dir_ + "/pgbouncer.ini";
  if (!WriteFile(ini_path, *ini) || !WriteFile(userlist, *users)) {
    return Fail("cannot write PgBouncer's configuration");
  }
  // PgBouncer refuses to run as root.
  pgbouncer_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/pgbouncer", "-u", "postgres", ini_path},
      std::map<std::string, std::string>{}, work_dir_ + "/pgbouncer.log");
  // Without the service's own keyword, which libpq does not know.
  const std::string probe = PooledUrl().substr(0, PooledUrl().find('?'));
  // PQping needs no valid login, so the URL can go without a password. Waiting also stops when the
  // process exits, which reports a bad configuration at once and not after 10 seconds; the second
  // running() check tells that case from success.
  if (!Eventually([&] { return PQping(probe.c_str()) == PQPING_OK || !pgbouncer_->running(); },
                  10s) ||
      !pgbouncer_->running()) {
    return Fail("PgBouncer did not start:\n" + pgbouncer_->Output());
  }
  return true;
}

// Starts one HAProxy on the deployed haproxy.cfg, which takes its settings from env. The name
// keeps the socket and log of two instances apart. Returns null after a failure, with the reason
// recorded by Fail.
std::unique_ptr<Process> Deployment::StartHaproxy(const std::string& name, int stats_port,
                                                  std::map<std::string, std::string> env) {
  for (int n = 1; n <= kReplicas; ++n)
    env["AUTHSVC_REPLICA" + std::to_string(n)] = ReplicaAddress(n);
  env["HAPROXY_STATS_LISTEN"] = "127.0.0.1:" + std::to_string(stats_port);
  env["HAPROXY_STATS_SOCKET"] = work_dir_ + "/" + name + ".sock";
  // The -db option keeps HAProxy in the foreground, so the Process watched here is HAProxy itself.
  auto haproxy =
      std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f",
                                                         std::string(kDeployDir) + "/haproxy.cfg"},
                                env, work_dir_ + "/" + name + ".log");
  if (!Eventually([&] { return StatsCsv(stats_port).has_value() || !haproxy->running(); }, 10s) ||
      !haproxy->running()) {
    Fail("HAProxy did not start:\n" + haproxy->Output());
    return nullptr;
  }
  return haproxy;
}

// Starts a second HAProxy without the raised per-address limits the constructor gives the first. A
// running one is kept, and one that has exited is replaced.
bool Deployment::StartShippedHaproxy() {
  if (shipped_haproxy_ && shipped_haproxy_->running()) return true;
  shipped_haproxy_ =
      StartHaproxy("haproxy-shipped", kShippedStatsPort,
                   {{"AUTHSVC_LISTEN", "127.0.0.1:" + std::to_string(kShippedPort)}});
  return shipped_haproxy_ != nullptr;
}

std::string Deployment::HaproxyCommand(std::string_view command) {
  // The socket of the instance named "haproxy", so commands do not reach the one from
  // StartShippedHaproxy.
  const std::string path = work_dir_ + "/haproxy.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed struct and the byte held back by the -1 provide it.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = std::string(command) + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char chunk[4096];
      // HAProxy closes the connection after answering one command line, which ends this loop. The
      // answer stays empty if connecting or writing failed.
      for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        answer.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

// Reads the first HAProxy's statistics; the map is empty when they cannot be fetched.
std::map<std::string, std::string> Deployment::ServerStats(std::string_view backend,
                                                           std::string_view field) {
  auto csv = StatsCsv();
  return csv ? ServerField(*csv, backend, field) : std::map<std::string, std::string>{};
}

namespace {

// The URL has no password, because replicas get it through PGPASSWORD. The query keyword is meant
// for the service, and StartPgBouncer cuts it off before using the URL with libpq.
std::string PooledUrlOn(std::string_view port, const std::string& database) {
  return "postgres://authsvc@" + std::string(kGateway) + ":" + std::string(port) + "/" + database +
         "?default_query_exec_mode=exec";
}

}  // namespace

std::string Deployment::PooledUrl() const {
  return PooledUrlOn(kPgBouncerPort, database_->name());
}

std::unique_ptr<e2e::Relay> Deployment::RelayToPgBouncer() const {
  return std::make_unique<e2e::Relay>(std::stoi(std::string(kPgBouncerPort)),
                                      std::string(kGateway));
}

// Differs from PooledUrl only in the port, so replicas reach the relay at the gateway address too.
std::string Deployment::PooledUrlThrough(const e2e::Relay& relay) const {
  return PooledUrlOn(std::to_string(relay.port()), database_->name());
}

// Goes straight to PostgreSQL, past PgBouncer, and so leaves out the query keyword.
std::string Deployment::DirectUrl() const {
  return "postgres://authsvc@" + std::string(kGateway) + ":" + postgres_port_ + "/" +
         database_->name();
}

namespace {

e2e::ServiceOptions ReplicaOptions(int n, const std::string& url) {
  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = url;
  options.env["JWT_KEY"] = std::string(Deployment::kSigningKey);
  // All replicas can use the same port, since each has a network namespace to itself.
  options.env["METRICS_ADDR"] = ":" + std::to_string(Deployment::kMetricsPort);
  options.env["HASH_QUEUE_LIMIT"] = std::string(Deployment::kHashQueueLimit);
  options.env["PGPASSWORD"] = std::string(Deployment::kServicePassword);
  // Has to match the namespace names that topology.sh creates.
  options.network_namespace = "/run/netns/authsvc-replica" + std::to_string(n);
  // Waiting is left to Listening, so StartReplicas can launch all replicas before it waits for the
  // first.
  options.wait_until_listening = false;
  return options;
}

// Goes by the log line, as the port is open in another network namespace. The running() check
// catches a replica that printed the line and then exited.
bool Listening(e2e::Service& replica) {
  return replica.WaitForStderr("listening on :8080", 60s) && replica.running();
}

}  // namespace

// Replicas count from 1, the arrays from 0, here and in the methods below; n must lie between 1
// and kReplicas.
bool Deployment::StartReplica(int n, const std::string& url) {
  auto& replica = replicas_[n - 1];
  // Saves the old process's output before its Service is replaced, so Diagnostics can still show
  // it.
  if (replica) replica_history_[n - 1] += replica->Stderr();
  replica = std::make_unique<e2e::Service>(ReplicaOptions(n, url));
  return Listening(*replica);
}

bool Deployment::StartReplicas(const std::string& url) {
  // Starts every replica first and waits in a second loop, so their start-up times overlap.
  for (int n = 1; n <= kReplicas; ++n) {
    auto& replica = replicas_[n - 1];
    if (replica) replica_history_[n - 1] += replica->Stderr();
    replica = std::make_unique<e2e::Service>(ReplicaOptions(n, url));
  }
  bool all = true;
  // Listening stands before "&& all" so that each replica is waited for even after another has
  // failed.
  for (auto& replica : replicas_) all = Listening(*replica) && all;
  return all;
}

// Only the output of the current process; what earlier ones wrote is in replica_history_.
std::string Deployment::ReplicaStderr(int n) {
  return replicas_[n - 1] ? replicas_[n - 1]->Stderr() : "";
}

void Deployment::SignalReplica(int n, int signal) {
  if (replicas_[n - 1]) replicas_[n - 1]->Signal(signal);
}

// No result if the replica was never started. The Service object is kept, so its output can be
// read after the exit.
std::optional<int> Deployment::StopReplica(int n, int signal, std::chrono::seconds timeout) {
  auto& replica = replicas_[n - 1];
  if (!replica) return std::nullopt;
  replica->Signal(signal);
  return replica->WaitForExit(timeout);
}

// Used as the key into HAProxy's statistics, so it has to match the server names in haproxy.cfg.
std::string Deployment::ServerName(int n) {
  return "replica" + std::to_string(n);
}

bool Deployment::WaitForServerState(int n, std::string_view state, std::chrono::seconds timeout) {
  return Eventually(
      [&] {
        auto csv = StatsCsv();
        // An unknown server reads as empty text, and failed statistics count as not there yet, so
        // both just lead to another try.
        return csv && ServerField(*csv, "replicas", "status")[ServerName(n)] == state;
      },
      timeout);
}

bool Deployment::RestartDatabase(std::chrono::milliseconds down) {
  // A fast shutdown ends open sessions; a smart one would wait for PgBouncer's pooled connections
  // to go away.
  if (!cluster_->Stop("fast")) return false;
  std::this_thread::sleep_for(down);
  return cluster_->Start();
}

// Sends a command to PgBouncer's admin console, reached through the special database name
// "pgbouncer".
std::optional<std::vector<std::vector<std::string>>> Deployment::PgBouncerAdmin(
    std::string_view command) {
  const std::string conninfo =
      "host=" + std::string(kGateway) + " port=" + std::string(kPgBouncerPort) +
      " dbname=pgbouncer user=pgbouncer_admin password=" + std::string(kAdminPassword);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::nullopt;
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(conn.get(), std::string(command).c_str()), &PQclear);
  // Only commands that return rows, such as SHOW, give a result; one that succeeds without rows
  // also ends here.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result.get()); ++c)
      row.emplace_back(PQgetvalue(result.get(), r, c));
  }
  return rows;
}

std::vector<LoggedRequest> Deployment::RequestLog(bool shipped) {
  const std::unique_ptr<Process>& haproxy = shipped ? shipped_haproxy_ : haproxy_;
  return haproxy ? ParseRequestLog(haproxy->Output()) : std::vector<LoggedRequest>{};
}

// Counts connections ever received, not those open now, from the lines log_connections=on
// produces. The address prefix covers the replicas and PgBouncer at the gateway and leaves out the
// test's own connections over 127.0.0.1.
int Deployment::ServerConnections() const {
  std::ifstream log(cluster_->dir() + "/server.log");
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("connection received: host=10.77.0.") != std::string::npos) ++count;
  }
  return count;
}

bool Deployment::StartPrometheus() {
  std::map<std::string, std::string> values{
      {"SCRAPE_INTERVAL", "1s"}, {"HAPROXY_METRICS", "127.0.0.1:" + std::to_string(kStatsPort)}};
  for (int n = 1; n <= kReplicas; ++n) {
    values["REPLICA" + std::to_string(n) + "_METRICS"] =
        ReplicaAddress(n) + ":" + std::to_string(kMetricsPort);
  }
  auto config = FillTemplate(ReadFile(std::string(kDeployDir) + "/prometheus.yml"), values);
  const std::string config_path = work_dir_ + "/prometheus.yml";
  if (!config || !WriteFile(config_path, *config) ||
      !WriteFile(work_dir_ + "/alerts.yml", ReadFile(std::string(kDeployDir) + "/alerts.yml"))) {
    return false;
  }
  prometheus_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + config_path,
                               "--storage.tsdb.path=" + work_dir_ + "/prometheus-data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
      std::map<std::string, std::string>{}, work_dir_ + "/prometheus.log");
  // Says only that the process has not exited; its API may need longer, and until then
  // PrometheusApi returns no result.
  return prometheus_->running();
}

// Percent-encodes all but ASCII letters, digits and underscores under the default locale: "up ==
// 1" becomes "up%20%3D%3D%201".
std::optional<std::string> Deployment::QueryPrometheus(std::string_view query) {
  std::string target = "/api/v1/query?query=";
  for (char c : query) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      target += c;
    } else {
      // Room for the percent sign, two hex digits and the terminator.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      target += escaped;
    }
  }
  return PrometheusApi(target);
}

// Sends the target as it stands, so the caller must have escaped it already.
std::optional<std::string> Deployment::PrometheusApi(std::string_view target) {
  e2e::Client client(kPrometheusPort);
  if (!client.connected()) return std::nullopt;
  client.Send("GET " + std::string(target) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto reply = client.ReadReply();
  if (!reply || reply->status != 200) return std::nullopt;
  return reply->body;
}

std::string Deployment::Diagnostics() {
  std::string text;
  if (haproxy_) {
    // Successful and refused requests are left out: they are many and say nothing about a failure.
    text += "--- HAProxy (without successful requests)\n";
    std::stringstream lines(haproxy_->Output());
    for (std::string line; std::getline(lines, line);) {
      // Parsing a single line tells requests from other messages: an empty result is a line such
      // as a warning, which is kept.
      auto request = ParseRequestLog(line);
      if (request.empty() || (request.front().status != 200 && request.front().status != 429 &&
                              request.front().status != 503)) {
        text += line + "\n";
      }
    }
  }
  if (pgbouncer_) text += "--- PgBouncer\n" + pgbouncer_->Output();
  if (prometheus_) text += "--- Prometheus\n" + prometheus_->Output();
  for (int n = 1; n <= kReplicas; ++n) {
    // Output of earlier processes comes first, so each replica's log reads in order of time.
    text += "--- " + ServerName(n) + " (stderr)\n" + replica_history_[n - 1];
    if (replicas_[n - 1]) text += replicas_[n - 1]->Stderr();
  }
  return text;
}

}  // namespace deploy
