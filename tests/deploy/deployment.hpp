#pragma once

// The deployment of deploy/ at a small scale, run by the test as root in a network namespace of
// its own: PostgreSQL (a private cluster) and PgBouncer in the test's namespace on 10.77.0.1,
// three replicas of the built service in namespaces of their own (10.77.0.11-13, port 8080, see
// topology.sh), and HAProxy in front of them on 127.0.0.1:8080 with its statistics page on
// 127.0.0.1:8404. That HAProxy's per-address limits are raised out of the way of the test's loads;
// a second one, started on demand, runs with the limits as shipped.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/deploy/haproxy_view.hpp"
#include "tests/deploy/process.hpp"
#include "tests/e2e/harness/cluster.hpp"
#include "tests/e2e/harness/database.hpp"
#include "tests/e2e/harness/relay.hpp"
#include "tests/e2e/harness/service.hpp"

namespace deploy {

// Gives the process a network namespace and a mount namespace of its own, with an empty
// /run/netns: the namespaces the test names exist only for it and vanish with it. The error text,
// or "" on success. Call before any thread starts.
std::string IsolateNetwork();

class Deployment {
 public:
  static constexpr int kReplicas = 3;
  // Each replica serves its metrics there, inside its namespace.
  static constexpr int kMetricsPort = 9464;
  // Prometheus, when started, answers queries on 127.0.0.1 there.
  static constexpr int kPrometheusPort = 9090;
  static constexpr std::string_view kSigningKey = "deployment-test-shared-signing-key";
  // The password of the role authsvc, which the replicas log in as.
  static constexpr std::string_view kServicePassword = "deployment-test-service-password";

  // Network, PostgreSQL, PgBouncer and HAProxy; no replica yet. ok() tells whether all started.
  Deployment();
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

  // The replicas' DATABASE_URL: through PgBouncer in the query mode that transaction pooling
  // needs, or straight to PostgreSQL in the default mode.
  std::string PooledUrl() const;
  // A relay on the replicas' network in front of PgBouncer, which the test can freeze, and the
  // pooled URL through it.
  std::unique_ptr<e2e::Relay> RelayToPgBouncer() const;
  std::string PooledUrlThrough(const e2e::Relay& relay) const;
  std::string DirectUrl() const;

  // Every replica needs no more than this much hashing waiting before it refuses new requests, so
  // that a crowd of clients meets the replicas' own shedding within the test's time.
  static constexpr std::string_view kHashQueueLimit = "500ms";

  // Replica n (1 to kReplicas): starts it with `url` and waits until it listens.
  bool StartReplica(int n, const std::string& url);
  // Starts every replica at once, as a fleet does after an outage, then waits until each listens.
  bool StartReplicas(const std::string& url);
  // What replica n has written to standard error since it started.
  std::string ReplicaStderr(int n);
  // Sends `signal` and waits for the end: the exit status, -signo after a signal, nothing when it
  // is still running after `timeout`.
  std::optional<int> StopReplica(int n, int signal, std::chrono::seconds timeout);
  // Sends `signal` without waiting.
  void SignalReplica(int n, int signal);
  // HAProxy's name for replica n.
  static std::string ServerName(int n);
  // Waits until HAProxy shows replica n in `state` ("UP", "DOWN").
  bool WaitForServerState(int n, std::string_view state,
                          std::chrono::seconds timeout = std::chrono::seconds(20));

  // A Prometheus server scraping every replica's metrics and HAProxy's each second, with the alert
  // rules (deploy/prometheus.yml, deploy/alerts.yml).
  bool StartPrometheus();
  // The JSON answer of Prometheus's query API to `query`, or nothing.
  std::optional<std::string> QueryPrometheus(std::string_view query);
  // The JSON answer of Prometheus's HTTP API at `target` ("/api/v1/rules"), or nothing.
  std::optional<std::string> PrometheusApi(std::string_view target);

  // A second HAProxy on 127.0.0.1:kShippedPort in front of the same replicas, with the limits of
  // deploy/haproxy.cfg as shipped; started once, on the first call.
  static constexpr int kShippedPort = 8081;
  bool StartShippedHaproxy();
  // Sends one command to the runtime API of the first HAProxy; its answer.
  std::string HaproxyCommand(std::string_view command);
  // A field of HAProxy's statistics ("status", "qmax", ...) for every server of `backend`.
  std::map<std::string, std::string> ServerStats(std::string_view backend, std::string_view field);

  // Stops PostgreSQL (a fast shutdown) and starts it again `down` later; false when it did not
  // come back.
  bool RestartDatabase(std::chrono::milliseconds down);
  // Runs `command` on PgBouncer's admin console; its rows, or nothing when that failed.
  std::optional<std::vector<std::vector<std::string>>> PgBouncerAdmin(std::string_view command);

  // HAProxy's request log so far: the first one's, or the shipped one's.
  std::vector<LoggedRequest> RequestLog(bool shipped = false);
  // Connections PostgreSQL accepted so far from PgBouncer or the replicas (from its log).
  int ServerConnections() const;
  // The test's database, for checks.
  e2e::TestDatabase& database() { return *database_; }
  // What the helpers and the replicas wrote, for a failure report.
  std::string Diagnostics();

 private:
  bool Fail(std::string text);
  bool StartPgBouncer();
  // An HAProxy with deploy/haproxy.cfg and `env` added to the replicas' addresses.
  std::unique_ptr<Process> StartHaproxy(const std::string& name, int stats_port,
                                        std::map<std::string, std::string> env);

  bool ok_ = false;
  std::string failure_;
  std::string work_dir_;  // configuration and output of the helpers
  bool network_up_ = false;
  std::unique_ptr<e2e::PrivateCluster> cluster_;
  std::unique_ptr<e2e::TestDatabase> database_;
  std::string postgres_port_;
  std::unique_ptr<Process> pgbouncer_;
  std::unique_ptr<Process> haproxy_;
  std::unique_ptr<Process> shipped_haproxy_;
  std::unique_ptr<Process> prometheus_;
  std::array<std::unique_ptr<e2e::Service>, kReplicas> replicas_;
  std::array<std::string, kReplicas> replica_history_;  // stderr of earlier runs of each replica
};

// `text` with every ${NAME} replaced by values.at(NAME); nothing when a name has no value.
std::optional<std::string> FillTemplate(std::string_view text,
                                        const std::map<std::string, std::string>& values);

}  // namespace deploy
