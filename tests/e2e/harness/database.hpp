#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The URL of the test run's throwaway PostgreSQL cluster (AUTHSVC_TEST_PG, set by scripts/test.sh).
std::string ClusterUrl();

// A statement as the cluster logged it.
struct LoggedStatement {
  std::string sql;
  std::string parameters;  // as logged, for example "$1 = 'users', $2 = 'BASE TABLE'"; "" for none
  bool prepared = false;   // run as a prepared statement rather than as a simple query

  bool operator==(const LoggedStatement&) const = default;
};

// The statements among lines of TestDatabase::ServerLog(), in order; other lines are skipped.
std::vector<LoggedStatement> Statements(const std::vector<std::string>& log);

// A fresh database for one test, dropped when the test ends; on the shared cluster unless another
// cluster's URL is given.
class TestDatabase {
 public:
  TestDatabase() : TestDatabase(ClusterUrl()) {}
  explicit TestDatabase(std::string cluster_url);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const;  // a connection URL for this database

  // Runs SQL on this database and returns the rows as texts ("<null>" for NULL); fails the test
  // with the server's message on error.
  std::vector<std::vector<std::string>> Query(std::string_view sql) const;
  // Runs SQL and returns the server's error text ("" on success).
  std::string TryExec(std::string_view sql) const;

  // What the cluster logged for this database, one entry per log line, with the line's
  // timestamp-and-process prefix removed ("LOG:  statement: ...", "DETAIL:  parameters: ...").
  std::vector<std::string> ServerLog() const;

 private:
  std::string cluster_url_;
  std::string name_;
};

}  // namespace e2e
