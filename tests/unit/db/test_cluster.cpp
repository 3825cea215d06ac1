/*
 * Gives a test its own database on a shared cluster and reads back what the server logged for it.
 * The constructor creates the database through a short connection to the cluster's URL, then keeps
 * a second connection inside the new database for Sql and TerminateSessions. The log readers use
 * that connection's process id to leave its own lines out. SQL and connection errors become test
 * failures, not exceptions.
 */
#include "tests/unit/db/test_cluster.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

namespace dbtest {
namespace {

// The URL `url` with its database replaced by `database`.
std::string WithDatabase(const std::string& url, const std::string& database) {
  // The query is cut off first, so a slash inside it cannot be taken for the one before the
  // database name. With database "x", "h/postgres?a=b" becomes "h/x?a=b".
  size_t query = url.find('?');
  std::string base = url.substr(0, query);
  size_t slash = base.rfind('/');
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return base.substr(0, slash + 1) + database + tail;
}

Table Run(PGconn* conn, const std::string& sql) {
  Table rows;
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The failure is only recorded and execution goes on; an error result holds no rows, so the
    // caller gets an empty table.
    ADD_FAILURE() << "test SQL failed: " << sql << ": " << PQresultErrorMessage(result);
  }
  for (int row = 0; row < PQntuples(result); ++row) {
    rows.emplace_back();
    for (int column = 0; column < PQnfields(result); ++column) {
      // The text is copied into the table here, because PQclear frees the memory PQgetvalue points
      // to.
      rows.back().emplace_back(PQgetvalue(result, row, column));
    }
  }
  PQclear(result);
  return rows;
}

PGconn* Open(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot reach the test cluster: " << PQerrorMessage(conn);
    // libpq hands out a connection object even when connecting fails, and it must be released too.
    PQfinish(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace

std::optional<std::string> ClusterUrl() {
  const char* url = std::getenv("AUTHSVC_TEST_PG");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return url;
}

FreshDatabase::FreshDatabase() {
  auto cluster = ClusterUrl();
  if (!cluster) return;
  // A non-empty cluster_ also tells the destructor that there may be a database to drop.
  cluster_ = *cluster;
  static std::atomic<int> counter{0};
  std::random_device random;
  // The process id separates parallel test programs, the counter separates objects within one. The
  // name has only lower-case letters, digits and underscores, so it can stand unquoted in SQL.
  name_ = "authsvc_db_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(random() % 100000);
  PGconn* postgres = Open(cluster_);
  if (postgres == nullptr) return;
  Run(postgres, "CREATE DATABASE " + name_);
  PQfinish(postgres);
  admin_ = Open(WithDatabase(cluster_, name_));
}

FreshDatabase::~FreshDatabase() {
  // A database cannot be dropped from a session inside it, so this connection is closed and the
  // drop goes through the cluster's URL. FORCE ends sessions that a test left open.
  if (admin_ != nullptr) PQfinish(admin_);
  if (cluster_.empty()) return;
  if (PGconn* postgres = Open(cluster_)) {
    Run(postgres, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    PQfinish(postgres);
  }
}

std::string FreshDatabase::Url(const std::string& query) const {
  std::string url = WithDatabase(cluster_, name_);
  if (query.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

Table FreshDatabase::Sql(const std::string& sql) {
  return Run(admin_, sql);
}

void FreshDatabase::TerminateSessions() {
  // The second argument makes the server wait up to 10,000 ms for each session to end.
  Sql("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid()");
}

namespace {

struct LogLine {
  std::string pid;
  std::string text;
};

std::vector<LogLine> ReadLog(const std::string& database, int admin_pid) {
  std::vector<LogLine> lines;
  const char* path = std::getenv("AUTHSVC_TEST_PG_LOG");
  if (path == nullptr) {
    ADD_FAILURE() << "AUTHSVC_TEST_PG_LOG is not set";
    return lines;
  }
  std::ifstream log(path);
  // The blanks on both sides keep a name ending in "_5" from matching one ending in "_55". Lines
  // without the marker, such as the further lines of a multi-line statement, are skipped.
  const std::string marker = " db=" + database + " ";
  const std::string admin = "[" + std::to_string(admin_pid) + "]";
  for (std::string line; std::getline(log, line);) {
    size_t at = line.find(marker);
    if (at == std::string::npos || line.find(admin) != std::string::npos) continue;
    size_t open = line.find('[');
    size_t close = line.find(']', open);
    // "[42] db=x LOG:  statement: begin" gives the pid "42" and the text "LOG:  statement: begin".
    lines.push_back({line.substr(open + 1, close - open - 1), line.substr(at + marker.size())});
  }
  return lines;
}

}  // namespace

std::vector<std::string> FreshDatabase::ServerLog() const {
  std::vector<std::string> texts;
  for (auto& line : ReadLog(name_, PQbackendPID(admin_))) texts.push_back(line.text);
  return texts;
}

// Reads the log anew, so its entries pair by index with those of ServerLog only if nothing was
// logged between the two calls.
std::vector<std::string> FreshDatabase::ServerLogPids() const {
  std::vector<std::string> pids;
  for (auto& line : ReadLog(name_, PQbackendPID(admin_))) pids.push_back(line.pid);
  return pids;
}

}  // namespace dbtest
