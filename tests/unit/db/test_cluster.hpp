#pragma once

// A database of its own on the test cluster that scripts/test.sh starts (AUTHSVC_TEST_PG, a URL
// of its "postgres" database; AUTHSVC_TEST_PG_LOG, the server's log with every statement).

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

namespace dbtest {

// The cluster's URL; nothing when the tests run outside scripts/test.sh.
std::optional<std::string> ClusterUrl();
inline constexpr const char* kNoCluster =
    "AUTHSVC_TEST_PG is not set: run the database tests through scripts/test.sh (make test)";

using Table = std::vector<std::vector<std::string>>;

// Created with a unique name, dropped when the object ends.
class FreshDatabase {
 public:
  FreshDatabase();
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  bool ok() const { return admin_ != nullptr; }
  const std::string& name() const { return name_; }
  // A URL of this database, with `query` ("a=b&c=d") appended when given.
  std::string Url(const std::string& query = "") const;

  // Runs `sql` in this database as the cluster's superuser; the rows as texts (NULL as "").
  Table Sql(const std::string& sql);
  // Ends every other session in this database and waits until they are gone.
  void TerminateSessions();
  // What the server logged for this database, from sessions other than the one Sql uses: the
  // text after the line prefix, e.g. "LOG:  statement: begin".
  std::vector<std::string> ServerLog() const;
  // The server process ids of those lines.
  std::vector<std::string> ServerLogPids() const;

 private:
  std::string cluster_;
  std::string name_;
  PGconn* admin_ = nullptr;
};

}  // namespace dbtest
