// Start-up against PostgreSQL as seen from outside: the records on standard error, the statement
// log on standard output, what the server received, and how the process ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/url.hpp"

namespace {

using Lines = std::vector<std::string>;

const std::string kCheckTableSql =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";
const std::string kCheckTableArgs = "$1 = 'users', $2 = 'BASE TABLE'";
const std::string kCreateTableSql =
    R"(CREATE TABLE "users" ("id" bigserial,"name" text NOT NULL,"email" text NOT NULL,"password" text NOT NULL,PRIMARY KEY ("id")))";
const std::string kCheckTable =
    "LOG:  execute stmtcache_b9d0d734c3c5605ca2f13e779c1c0ae15a5a6e4164e5b9ba: " + kCheckTableSql;
const std::string kCheckTableParameters = "DETAIL:  parameters: " + kCheckTableArgs;
const std::string kCreateTable = "LOG:  statement: " + kCreateTableSql;

// A start that is expected to fail: the service's output once it has ended.
struct Failed {
  int status;
  std::string out;
  std::string err;
};

Failed StartFailing(const std::string& database_url) {
  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = database_url;
  options.wait_until_listening = false;
  e2e::Service service(std::move(options));
  auto status = service.WaitForExit();
  return {status.value_or(-1000), service.Stdout(), service.Stderr()};
}

// The statement log's message record with its date made comparable.
std::string WithoutDate(const std::string& out) {
  return std::regex_replace(
      out, std::regex("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "), "\r\nDATE ");
}

class DatabaseStartup : public e2e::ServiceTest {};

TEST_F(DatabaseStartup, AFreshDatabaseGetsTheTableAndThreeRecords) {
  EXPECT_EQ(e2e::Records(service().Stderr()),
            (Lines{"db connected", "Database migrated", "listening on :8080"}));
  EXPECT_EQ(service().Stdout(), "");
  EXPECT_EQ(database().ServerLog(),
            (Lines{"LOG:  statement: -- ping", kCheckTable, kCheckTableParameters, kCreateTable}));
  EXPECT_EQ(database().Query("SELECT count(*) FROM users"), (std::vector<Lines>{{"0"}}));
}

class DatabaseFromPgVariables : public e2e::ServiceTest {
 protected:
  // DATABASE_URL empty: libpq takes every setting from the PG* variables.
  e2e::ServiceOptions Options() override {
    const std::string cluster = e2e::ClusterUrl();
    e2e::ServiceOptions options;
    options.env["DATABASE_URL"] = "";
    options.env["PGHOST"] = e2e::UrlHost(cluster);
    options.env["PGPORT"] = std::to_string(e2e::UrlPort(cluster));
    options.env["PGUSER"] = "postgres";
    options.env["PGDATABASE"] = database().name();
    return options;
  }
};

TEST_F(DatabaseFromPgVariables, AnEmptyUrlConnectsThroughThePgVariables) {
  EXPECT_EQ(e2e::Records(service().Stderr()),
            (Lines{"db connected", "Database migrated", "listening on :8080"}));
  EXPECT_EQ(database().Query("SELECT count(*) FROM users"), (std::vector<Lines>{{"0"}}));
}

class DatabaseOnDefaultHost : public e2e::ServiceTest {
 protected:
  // Nothing names a host: the service must go to localhost over TCP, where the test cluster
  // listens on 127.0.0.1, and not to libpq's Unix socket.
  e2e::ServiceOptions Options() override {
    e2e::ServiceOptions options;
    options.env["DATABASE_URL"] = "";
    options.env["PGPORT"] = std::to_string(e2e::UrlPort(e2e::ClusterUrl()));
    options.env["PGUSER"] = "postgres";
    options.env["PGDATABASE"] = database().name();
    return options;
  }
};

TEST_F(DatabaseOnDefaultHost, AnEmptyUrlWithoutAHostConnectsToLocalhost) {
  EXPECT_EQ(e2e::Records(service().Stderr()),
            (Lines{"db connected", "Database migrated", "listening on :8080"}));
  EXPECT_EQ(database().Query("SELECT count(*) FROM users"), (std::vector<Lines>{{"0"}}));
  // The pool keeps the service's connection open.
  EXPECT_EQ(database().Query("SELECT DISTINCT host(client_addr) FROM pg_stat_activity WHERE "
                             "datname = current_database() AND pid <> pg_backend_pid()"),
            (std::vector<Lines>{{"127.0.0.1"}}));
}

TEST(DatabaseUrl, AnUnparsableStringEndsTheStartWithThePasswordHidden) {
  Failed failed = StartFailing("host=127.0.0.1 port=abc user=ann password=hunter2");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(e2e::Records(failed.err),
            (Lines{"Failed to connect to database:cannot parse `host=127.0.0.1 port=abc user=ann "
                   "password=xxxxx`: invalid port (invalid integer value \"abc\" for connection "
                   "option \"port\")"}));
  EXPECT_EQ(failed.err.find("hunter2"), std::string::npos);
}

TEST(DatabaseUrl, AnUnparsableUriEndsTheStartWithThePasswordHidden) {
  Failed failed = StartFailing("postgres://ann:hunter2@[::1/app");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  ASSERT_EQ(e2e::Records(failed.err).size(), 1u) << failed.err;
  EXPECT_TRUE(e2e::Records(failed.err)[0].starts_with(
      "Failed to connect to database:cannot parse `postgres://ann:xxxxxx@[::1/app`: failed to "
      "parse as URL ("))
      << failed.err;
  EXPECT_EQ(failed.err.find("hunter2"), std::string::npos);
}

TEST(DatabaseUrl, NoServerEndsTheStartWithBothRecords) {
  Failed failed = StartFailing("postgres://ann:hunter2@127.0.0.1:1/app");
  const std::string error =
      "failed to connect to `user=ann database=app`: 127.0.0.1:1 (127.0.0.1): dial error: "
      "Connection refused";
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(e2e::Records(failed.err), (Lines{"Failed to connect to database:" + error}));
  EXPECT_TRUE(std::regex_match(
      WithoutDate(failed.out),
      std::regex(
          "\r\nDATE \x1b\\[35minternals/db/postgre\\.cpp:[0-9]+\n\x1b\\[0m\x1b\\[31m\\[error\\] "
          "\x1b\\[0mfailed to initialize database, got error " +
          std::regex_replace(error, std::regex(R"([.()\[\]])"), R"(\$&)") + "\n")))
      << failed.out;
  EXPECT_EQ(failed.out.find("hunter2"), std::string::npos);
}

TEST(DatabaseUrl, TheServersRefusalIsInTheErrorAndThePasswordIsNot) {
  std::string cluster = e2e::ClusterUrl();
  std::string url = e2e::WithDatabase(cluster, "no_such_database");
  url.replace(url.find("postgres@"), 9, "postgres:hunter2@");
  Failed failed = StartFailing(url);
  EXPECT_EQ(failed.status, 1);
  auto records = e2e::Records(failed.err);
  ASSERT_EQ(records.size(), 1u) << failed.err;
  EXPECT_TRUE(std::regex_match(
      records[0],
      std::regex("Failed to connect to database:failed to connect to `user=postgres "
                 "database=no_such_database`: 127\\.0\\.0\\.1:[0-9]+ \\(127\\.0\\.0\\.1\\): "
                 "server error: FATAL: database \"no_such_database\" does not exist \\(SQLSTATE "
                 "3D000\\)")))
      << records[0];
  EXPECT_EQ(failed.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(failed.out.find("hunter2"), std::string::npos);
}

TEST(DatabaseMigration, ATableThatCannotBeCreatedEndsTheStart) {
  e2e::TestDatabase database;
  database.Query("CREATE VIEW users AS SELECT 1 AS id");
  Failed failed = StartFailing(database.url());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(e2e::Records(failed.err),
            (Lines{"db connected",
                   "Migration failed:ERROR: relation \"users\" already exists (SQLSTATE 42P07)"}));
  EXPECT_TRUE(std::regex_search(
      failed.out, std::regex("\x1b\\[31;1minternals/db/postgre\\.cpp:[0-9]+ \x1b\\[35;1mERROR: "
                             "relation \"users\" already exists \\(SQLSTATE 42P07\\)\n")))
      << failed.out;
  // A view does not count as the table: its creation is attempted, nothing is inspected. The
  // refusal reads like another process's creation of the table at the same moment, so the table
  // is checked once more; still absent, the creation is not sent again.
  EXPECT_EQ(e2e::Statements(database.ServerLog()),
            (std::vector<e2e::LoggedStatement>{{"CREATE VIEW users AS SELECT 1 AS id", "", false},
                                               {"-- ping", "", false},
                                               {kCheckTableSql, kCheckTableArgs, true},
                                               {kCreateTableSql, "", false},
                                               {kCheckTableSql, kCheckTableArgs, true}}));
}

}  // namespace
