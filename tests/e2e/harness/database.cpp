/*
 * Gives a test its own database on a PostgreSQL cluster and reads back what the server logged
 * about it. Creating and dropping go through the cluster's URL, the test's own SQL through the URL
 * of the new database, and each statement uses a fresh connection. ServerLog() picks this
 * database's lines out of the shared log, and Statements() turns those lines into statements with
 * their parameters.
 */
#include "tests/e2e/harness/database.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "tests/e2e/harness/url.hpp"

namespace e2e {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// libpq hands back a connection object even when connecting failed; it holds the message and must
// still be freed with PQfinish().
Connection Open(const std::string& url) {
  Connection connection(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect to the test cluster: " << PQerrorMessage(connection.get());
  }
  return connection;
}

// Runs one statement on a fresh connection; the error text or "".
std::string Exec(const std::string& url, std::string_view sql,
                 std::vector<std::vector<std::string>>* rows) {
  Connection connection = Open(url);
  Result result(PQexec(connection.get(), std::string(sql).c_str()), &PQclear);
  auto status = PQresultStatus(result.get());
  // Statements without a result set end with COMMAND_OK, those with one with TUPLES_OK, even if it
  // has no rows.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return PQresultErrorMessage(result.get());
  if (rows != nullptr) {
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      auto& row = rows->emplace_back();
      for (int c = 0; c < PQnfields(result.get()); ++c) {
        row.push_back(PQgetisnull(result.get(), r, c) ? "<null>" : PQgetvalue(result.get(), r, c));
      }
    }
  }
  return {};
}

}  // namespace

std::string ClusterUrl() {
  const char* url = std::getenv("AUTHSVC_TEST_PG");
  if (url == nullptr || *url == '\0') {
    ADD_FAILURE()
        << "AUTHSVC_TEST_PG is not set: run the tests through scripts/test.sh (make test), "
           "which starts a throwaway PostgreSQL cluster";
    return {};
  }
  return url;
}

TestDatabase::TestDatabase(std::string cluster_url) : cluster_url_(std::move(cluster_url)) {
  // The process id keeps parallel test processes apart and the counter the databases within one:
  // process 4711 creates authsvc_test_4711_0, then authsvc_test_4711_1.
  static std::atomic<int> counter{0};
  name_ = "authsvc_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::string error = Exec(cluster_url_, "CREATE DATABASE " + name_, nullptr);
  EXPECT_EQ(error, "") << "creating the test database";
}

TestDatabase::~TestDatabase() {
  // FORCE ends sessions that are still connected, which would otherwise make the drop fail.
  // PostgreSQL cannot drop the database a session is connected to, hence the cluster's URL.
  Exec(cluster_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", nullptr);
}

std::string TestDatabase::url() const {
  return WithDatabase(cluster_url_, name_);
}

// Session state such as SET does not last from one call to the next, because the connection is
// closed in between.
std::vector<std::vector<std::string>> TestDatabase::Query(std::string_view sql) const {
  std::vector<std::vector<std::string>> rows;
  std::string error = Exec(url(), sql, &rows);
  EXPECT_EQ(error, "") << "query: " << sql;
  return rows;
}

std::string TestDatabase::TryExec(std::string_view sql) const {
  return Exec(url(), sql, nullptr);
}

std::vector<std::string> TestDatabase::ServerLog() const {
  std::vector<std::string> lines;
  const char* path = std::getenv("AUTHSVC_TEST_PG_LOG");
  if (path == nullptr) {
    ADD_FAILURE() << "AUTHSVC_TEST_PG_LOG is not set: run the tests through scripts/test.sh";
    return lines;
  }
  std::ifstream log(path);
  // The blanks around the name matter: without the last one, a name ending in _1 would also match
  // the lines of _10.
  const std::string marker = " db=" + name_ + " ";
  for (std::string line; std::getline(log, line);) {
    size_t at = line.find(marker);
    if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
  }
  return lines;
}

std::vector<LoggedStatement> Statements(const std::vector<std::string>& log) {
  const std::string simple = "LOG:  statement: ";
  const std::string execute = "LOG:  execute ";
  const std::string parameters = "DETAIL:  parameters: ";
  std::vector<LoggedStatement> statements;
  // Parameters come on a line of their own after the execute line. The flag ties them to that
  // statement; it falls once they are taken or a simple query comes between.
  bool last_was_execute = false;
  for (const std::string& line : log) {
    if (line.starts_with(simple)) {
      statements.push_back({line.substr(simple.size()), "", false});
      last_was_execute = false;
    } else if (line.starts_with(execute)) {
      // The search starts behind the prefix, which contains ": " itself; "LOG:  execute <unnamed>:
      // SELECT 1" gives "SELECT 1".
      size_t colon = line.find(": ", execute.size());
      statements.push_back({colon == std::string::npos ? "" : line.substr(colon + 2), "", true});
      last_was_execute = true;
    } else if (line.starts_with(parameters) && last_was_execute) {
      statements.back().parameters = line.substr(parameters.size());
      last_was_execute = false;
    }
  }
  return statements;
}

}  // namespace e2e
