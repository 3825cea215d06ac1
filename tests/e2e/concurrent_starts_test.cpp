// Processes started together against the same database all migrate it: when one's schema change
// collides with another's, it checks the table again and finishes the migration.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/database.hpp"
#include "tests/e2e/harness/service.hpp"

namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

constexpr int kProcesses = 4;
constexpr std::string_view kMigrated = "Database migrated";
constexpr std::string_view kCheckedAgain = "and checked the table again";

const std::string kEmpty;
const std::string kOlderTable =
    "CREATE TABLE users (id bigserial PRIMARY KEY, name varchar(100), email text)";
const std::string kUniqueEmail =
    "CREATE TABLE users (id bigserial PRIMARY KEY, name text NOT NULL, email text NOT NULL "
    "CONSTRAINT uni_users_email UNIQUE, password text NOT NULL)";

// The tables the starts leave: the four columns as text, NOT NULL, and no constraint but the key;
// a nullable text column without a default stays nullable.
const Rows kAligned = {{"id bigint NO"},
                       {"name text NO"},
                       {"email text NO"},
                       {"password text NO"},
                       {"constraint users_pkey"}};
const Rows kAlignedFromOlder = {{"id bigint NO"},
                                {"name text NO"},
                                {"email text YES"},
                                {"password text NO"},
                                {"constraint users_pkey"}};

Rows Described(const e2e::TestDatabase& database) {
  Rows rows = database.Query(
      "SELECT column_name || ' ' || data_type || ' ' || is_nullable FROM "
      "information_schema.columns WHERE table_schema = 'public' AND table_name = 'users' ORDER BY "
      "ordinal_position");
  for (auto& row : database.Query("SELECT 'constraint ' || conname FROM pg_constraint WHERE "
                                  "conrelid = 'public.users'::regclass ORDER BY conname")) {
    rows.push_back(row);
  }
  return rows;
}

// Starts kProcesses services on `database` one right after another, without waiting in between.
std::vector<std::unique_ptr<e2e::Service>> StartTogether(const e2e::TestDatabase& database) {
  std::vector<std::unique_ptr<e2e::Service>> services;
  for (int i = 0; i < kProcesses; ++i) {
    e2e::ServiceOptions options;
    options.env["DATABASE_URL"] = database.url();
    options.env["JWT_KEY"] = "e2e-signing-key";
    options.wait_until_listening = false;
    services.push_back(std::make_unique<e2e::Service>(std::move(options)));
  }
  return services;
}

// Only one of the processes can take port 8080 after migrating; the others end with the listen
// error, which is no concern here: what counts is that each migrated.
bool Migrated(e2e::Service& service) {
  return service.WaitForStderr(kMigrated, 60s);
}

bool CheckedAgain(const e2e::Service& service) {
  return service.Stderr().find(kCheckedAgain) != std::string::npos;
}

// A session of the test's own that holds a change open in a transaction.
class OpenChange {
 public:
  OpenChange(const std::string& url, const std::string& sql) : conn_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    Exec("BEGIN");
    Exec(sql);
  }
  ~OpenChange() { PQfinish(conn_); }
  void Commit() { Exec("COMMIT"); }

 private:
  void Exec(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn_);
    PQclear(result);
  }
  PGconn* conn_;
};

// Sessions of `database` other than the test's own that wait for a lock.
int WaitingForALock(const e2e::TestDatabase& database) {
  Rows rows = database.Query(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "wait_event_type = 'Lock' AND pid <> pg_backend_pid()");
  return std::stoi(rows.at(0).at(0));
}

struct CollisionCase {
  const char* name;
  std::string table;  // what the database holds before
  std::string held;   // the change the test's own session holds open meanwhile
  Rows aligned;       // the table afterwards
};

void PrintTo(const CollisionCase& c, std::ostream* os) {
  *os << c.name;
}

class Collision : public ::testing::TestWithParam<CollisionCase> {};

// The test's session holds its change open until every service waits behind it, so that each of
// them has decided what to change before it commits: every one of them collides.
TEST_P(Collision, EveryCollidingStartChecksAgainAndMigrates) {
  ASSERT_TRUE(e2e::PortIsFree());
  e2e::TestDatabase database;
  if (!GetParam().table.empty()) {
    ASSERT_EQ(database.TryExec(GetParam().table), "");
  }
  OpenChange other(database.url(), GetParam().held);
  auto services = StartTogether(database);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (WaitingForALock(database) < kProcesses && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(WaitingForALock(database), kProcesses) << services[0]->Stderr();
  other.Commit();
  int collided = 0;
  for (auto& service : services) {
    EXPECT_TRUE(Migrated(*service)) << service->Stderr() << service->Stdout();
    if (CheckedAgain(*service)) ++collided;
  }
  EXPECT_EQ(collided, kProcesses);
  EXPECT_EQ(Described(database), GetParam().aligned);
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrentStarts, Collision,
    ::testing::Values(
        // Every service found no table and creates it behind the test's own creation.
        CollisionCase{"TableCreatedMeanwhile", kEmpty,
                      "CREATE TABLE users (id bigserial, name text NOT NULL, email text NOT NULL, "
                      "password text NOT NULL, PRIMARY KEY (id))",
                      kAligned},
        // Every service read the columns before the test's own added the missing one.
        CollisionCase{"ColumnAddedMeanwhile", kOlderTable,
                      R"(ALTER TABLE users ADD "password" text NOT NULL)", kAlignedFromOlder}));

struct RoundsCase {
  const char* name;
  std::string table;
  int rounds;
  Rows aligned;
};

void PrintTo(const RoundsCase& c, std::ostream* os) {
  *os << c.name;
}

class StartedTogether : public ::testing::TestWithParam<RoundsCase> {};

// Nothing holds them back here: the processes race as a fleet does after an outage. Which of them
// collide, and where, depends on timing (a constraint dropped by another process can only be met
// this way: a service reads the constraints after the one-row probe, which a held change blocks).
TEST_P(StartedTogether, EveryProcessMigratesInEveryRound) {
  ASSERT_TRUE(e2e::PortIsFree());
  int failed = 0;
  int collided = 0;
  for (int round = 0; round < GetParam().rounds; ++round) {
    e2e::TestDatabase database;
    if (!GetParam().table.empty()) {
      ASSERT_EQ(database.TryExec(GetParam().table), "");
    }
    auto services = StartTogether(database);
    for (auto& service : services) {
      if (!Migrated(*service)) {
        ++failed;
        ADD_FAILURE() << "round " << round << ": " << service->Stderr();
      }
      if (CheckedAgain(*service)) ++collided;
    }
    EXPECT_EQ(Described(database), GetParam().aligned) << "round " << round;
  }
  std::printf(
      "%s: %d rounds of %d processes started together: %d failed, %d collided and "
      "checked again\n",
      GetParam().name, GetParam().rounds, kProcesses, failed, collided);
}

INSTANTIATE_TEST_SUITE_P(ConcurrentStarts, StartedTogether,
                         ::testing::Values(RoundsCase{"EmptyDatabase", kEmpty, 10, kAligned},
                                           RoundsCase{"OlderTable", kOlderTable, 10,
                                                      kAlignedFromOlder},
                                           RoundsCase{"UniqueEmail", kUniqueEmail, 5, kAligned}));

}  // namespace
