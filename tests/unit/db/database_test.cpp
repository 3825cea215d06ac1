// The data layer against the real PostgreSQL of scripts/test.sh: each test on a database of its
// own.

#include "internals/db/database.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internals/db/pool.hpp"
#include "internals/db/statement_cache.hpp"
#include "tests/e2e/harness/database.hpp"
#include "tests/e2e/harness/url.hpp"

namespace db {

struct PoolProbe {
  static detail::Pool& Of(Database& database) { return *database.pool_; }
};

}  // namespace db

namespace {

using Table = std::vector<std::vector<std::string>>;

const std::string kHasTable =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";
const std::string kCreateTable =
    R"(CREATE TABLE "users" ("id" bigserial,"name" text NOT NULL,"email" text NOT NULL,"password" text NOT NULL,PRIMARY KEY ("id")))";
const std::string kInsert =
    R"(INSERT INTO "users" ("name","email","password") VALUES ($1,$2,$3) RETURNING "id")";
const std::string kLookup =
    R"(SELECT * FROM "users" WHERE email = $1 ORDER BY "users"."id" LIMIT $2)";
const std::string kHash = "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy";

std::string Execute(const std::string& sql) {
  return "LOG:  execute " + db::detail::StatementName(sql) + ": " + sql;
}

// A record of the statement log with the date and the elapsed time made comparable.
std::string Comparable(const std::string& output) {
  std::string out = std::regex_replace(
      output, std::regex("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "),
      "\r\nDATE ");
  return std::regex_replace(out, std::regex("\\[[0-9]+\\.[0-9]{3}ms\\]"), "[Tms]");
}

std::string Here(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(fresh_.url()); }

  void Open(const std::string& url) {
    auto opened = db::Database::Open(url);
    ASSERT_TRUE(opened) << opened.error().text;
    database_ = std::move(*opened);
    auto migrated = database_->MigrateUsers();
    ASSERT_TRUE(migrated) << migrated.error().text;
  }

  models::User Register(const std::string& name, const std::string& email) {
    models::User user{0, name, email, kHash};
    auto created = database_->InsertUser(user);
    EXPECT_TRUE(created) << created.error().text;
    return user;
  }

  // A URL of the test's database with settings added as query parameters.
  std::string UrlWith(const std::string& query) { return fresh_.url() + "?" + query; }

  // A URL of the test's database for another role.
  std::string UrlAs(const std::string& role) {
    std::string url = fresh_.url();
    size_t user = url.find("://") + 3;
    return url.replace(user, url.find('@') - user, role);
  }

  // Ends every session in the test's database but the one asking, and waits until they are gone.
  void TerminateSessions() {
    fresh_.Query(
        "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid()");
  }

  e2e::TestDatabase fresh_;
  std::unique_ptr<db::Database> database_;
};

TEST_F(DatabaseTest, AFreshDatabaseGetsExactlyTheUsersTable) {
  EXPECT_EQ(fresh_.ServerLog(),
            (std::vector<std::string>{"LOG:  statement: -- ping", Execute(kHasTable),
                                      "DETAIL:  parameters: $1 = 'users', $2 = 'BASE TABLE'",
                                      "LOG:  statement: " + kCreateTable}));
  EXPECT_EQ(fresh_.Query("SELECT column_name, data_type, is_nullable, coalesce(column_default, '') "
                         "FROM information_schema.columns WHERE table_name = 'users' ORDER BY "
                         "ordinal_position"),
            (Table{{"id", "bigint", "NO", "nextval('users_id_seq'::regclass)"},
                   {"name", "text", "NO", ""},
                   {"email", "text", "NO", ""},
                   {"password", "text", "NO", ""}}));
  EXPECT_EQ(fresh_.Query("SELECT conname, contype, pg_get_constraintdef(oid) FROM pg_constraint "
                         "WHERE conrelid = 'users'::regclass"),
            (Table{{"users_pkey", "p", "PRIMARY KEY (id)"}}));
  EXPECT_EQ(fresh_.Query("SELECT indexname FROM pg_indexes WHERE tablename = 'users'"),
            (Table{{"users_pkey"}}));
}

TEST_F(DatabaseTest, APresentTableIsInspectedAndKeepsItsRows) {
  auto stored = Register("Ann", "ann@example.com");
  size_t before = fresh_.ServerLog().size();
  ::testing::internal::CaptureStdout();
  auto migrated = database_->MigrateUsers();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(migrated) << migrated.error().text;
  auto log = fresh_.ServerLog();
  auto sent =
      e2e::Statements(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()));
  // The check, five catalog queries around the one-row probe, then each column's comment.
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_EQ(sent[0], (e2e::LoggedStatement{kHasTable, "$1 = 'users', $2 = 'BASE TABLE'", true}));
  EXPECT_EQ(sent[3], (e2e::LoggedStatement{R"(SELECT * FROM "users" LIMIT 1)", "", false}));
  for (size_t i : {1, 2, 4, 5, 6}) EXPECT_TRUE(sent[i].prepared) << sent[i].sql;
  const char* columns[] = {"id", "name", "email", "password"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(sent[7 + i].prepared);
    EXPECT_EQ(sent[7 + i].parameters, "$1 = 'users', $2 = '" + std::string(columns[i]) + "'");
  }
  EXPECT_EQ(fresh_.Query("SELECT id, name, email, password FROM users"),
            (Table{{std::to_string(stored.ID), "Ann", "ann@example.com", kHash}}));
}

TEST_F(DatabaseTest, AFailingInspectionIsLoggedWithoutCallerOrRowCount) {
  // A role that may insert into the table but not read it.
  std::string role = fresh_.name() + "_writer";
  fresh_.Query("CREATE ROLE " + role + " LOGIN");
  fresh_.Query("GRANT INSERT ON users TO " + role);
  auto opened = db::Database::Open(UrlAs(role));
  ASSERT_TRUE(opened) << opened.error().text;
  ::testing::internal::CaptureStdout();
  auto migrated = (*opened)->MigrateUsers();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(migrated);
  const std::string error = "ERROR: permission denied for table users (SQLSTATE 42501)";
  EXPECT_EQ(migrated.error().text, error);
  EXPECT_EQ(Comparable(out), "\r\nDATE \x1b[31;1m \x1b[35;1m" + error +
                                 "\n\x1b[0m\x1b[33m[Tms] \x1b[34;1m[rows:-]\x1b[0m SELECT * FROM "
                                 "\"users\" LIMIT 1\n");
  opened->reset();
  fresh_.Query("REVOKE INSERT ON users FROM " + role);
  TerminateSessions();
  fresh_.Query("DROP ROLE " + role);
}

TEST_F(DatabaseTest, AViewNamedUsersDoesNotCountAndTheCreateFails) {
  fresh_.Query("DROP TABLE users");
  fresh_.Query("CREATE VIEW users AS SELECT 1 AS id");
  auto where = std::source_location::current();
  ::testing::internal::CaptureStdout();
  auto migrated = database_->MigrateUsers(where);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().text, "ERROR: relation \"users\" already exists (SQLSTATE 42P07)");
  EXPECT_EQ(Comparable(out), "\r\nDATE \x1b[31;1m" + Here(where) +
                                 " \x1b[35;1mERROR: relation \"users\" already exists (SQLSTATE "
                                 "42P07)\n\x1b[0m\x1b[33m[Tms] \x1b[34;1m[rows:0]\x1b[0m " +
                                 kCreateTable + "\n");
}

TEST_F(DatabaseTest, InsertRunsInATransactionAndReturnsTheId) {
  size_t before = fresh_.ServerLog().size();
  auto first = Register("Ann", "ann@example.com");
  auto second = Register("Bob", "bob@example.com");
  EXPECT_GT(first.ID, 0u);
  EXPECT_GT(second.ID, first.ID);
  auto log = fresh_.ServerLog();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before),
                                     log.begin() + static_cast<long>(before) + 4),
            (std::vector<std::string>{
                "LOG:  statement: begin", Execute(kInsert),
                "DETAIL:  parameters: $1 = 'Ann', $2 = 'ann@example.com', $3 = '" + kHash + "'",
                "LOG:  statement: commit"}));
}

TEST_F(DatabaseTest, TheSameEmailTwiceGivesTwoAccountsAndTheFirstIsFound) {
  auto first = Register("First", "same@example.com");
  auto second = Register("Second", "same@example.com");
  ASSERT_GT(second.ID, first.ID);
  auto found = database_->FindUserByEmail("same@example.com");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->ID, first.ID);
  EXPECT_EQ(found->Name, "First");
  EXPECT_EQ(found->Email, "same@example.com");
  EXPECT_EQ(found->Password, kHash);
}

TEST_F(DatabaseTest, TheLookupMatchesEmailsByteForByte) {
  for (std::string email : {"Ann@Example.com", " bob@example.com ", "o'neil@example.com", ""}) {
    Register("someone", email);
  }
  fresh_.Query("ALTER TABLE users ADD COLUMN extra text DEFAULT 'dropped'");
  struct Case {
    std::string email;
    bool found;
  };
  ::testing::internal::CaptureStdout();  // the misses write records
  for (const Case& c : std::vector<Case>{{"Ann@Example.com", true},
                                         {"ann@example.com", false},
                                         {" bob@example.com ", true},
                                         {"bob@example.com", false},
                                         {"o'neil@example.com", true},
                                         {"o''neil@example.com", false},
                                         {"", true},
                                         {"%", false},
                                         {"' OR '1'='1", false},
                                         {std::string("Ann@Example.com\0x", 17), false}}) {
    auto found = database_->FindUserByEmail(c.email);
    EXPECT_EQ(found.has_value(), c.found) << "[" << c.email << "]";
    if (found) {
      EXPECT_EQ(found->Email, c.email);
    } else if (c.email.find('\0') == std::string::npos) {
      EXPECT_EQ(found.error().text, "record not found");
    } else {
      EXPECT_EQ(found.error().text,
                "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)");
    }
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(DatabaseTest, ALookupThatFindsNothingWritesOneErrorRecord) {
  Register("Ann", "ann@example.com");
  auto where = std::source_location::current();
  ::testing::internal::CaptureStdout();
  auto found = database_->FindUserByEmail("nobody's@example.com", nullptr, where);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "record not found");
  EXPECT_EQ(Comparable(out),
            "\r\nDATE \x1b[31;1m" + Here(where) +
                " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[Tms] \x1b[34;1m[rows:0]\x1b[0m "
                "SELECT * FROM \"users\" WHERE email = 'nobody''s@example.com' ORDER BY "
                "\"users\".\"id\" LIMIT 1\n");
  auto log = fresh_.ServerLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], Execute(kLookup));
  EXPECT_EQ(log.back(), "DETAIL:  parameters: $1 = 'nobody''s@example.com', $2 = '1'");
}

TEST_F(DatabaseTest, ASuccessfulQuickLookupWritesNothing) {
  Register("Ann", "ann@example.com");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(database_->FindUserByEmail("ann@example.com"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(DatabaseTest, ManyInsertsAtOnceGetDistinctIds) {
  constexpr int kThreads = 16;
  constexpr int kEach = 10;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        models::User user{0, "user" + std::to_string(t), "shared@example.com", kHash};
        auto created = database_->InsertUser(user);
        EXPECT_TRUE(created) << created.error().text;
        ids[t].push_back(user.ID);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> distinct;
  for (auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(fresh_.Query("SELECT count(*), min(id) FROM users"),
            (Table{{std::to_string(kThreads * kEach), std::to_string(*distinct.begin())}}));
  EXPECT_LE(db::PoolProbe::Of(*database_).Idle(), db::detail::Pool::kMaxIdle);
  auto found = database_->FindUserByEmail("shared@example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, *distinct.begin());
}

TEST_F(DatabaseTest, AConnectionPreparesEachStatementOnce) {
  Register("Ann", "ann@example.com");
  Register("Bob", "bob@example.com");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(database_->FindUserByEmail("ann@example.com"));
  auto log = fresh_.ServerLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), Execute(kLookup)), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), Execute(kInsert)), 2);
  // Used one after another, every statement ran on the connection opened first, which has
  // prepared each statement once.
  EXPECT_EQ(db::PoolProbe::Of(*database_).Idle(), 1u);
  auto lease = db::PoolProbe::Of(*database_).Get();
  ASSERT_TRUE(lease && *lease);
  auto prepared =
      (*lease)->Exec("SELECT name, statement FROM pg_prepared_statements ORDER BY name");
  ASSERT_TRUE(prepared) << prepared.error().text;
  std::set<std::pair<std::string, std::string>> statements;
  for (int row = 0; row < prepared->Count(); ++row) {
    statements.emplace(prepared->Value(row, 0), prepared->Value(row, 1));
  }
  EXPECT_EQ(statements, (std::set<std::pair<std::string, std::string>>{
                            {db::detail::StatementName(kHasTable), kHasTable},
                            {db::detail::StatementName(kInsert), kInsert},
                            {db::detail::StatementName(kLookup), kLookup}}));
}

TEST_F(DatabaseTest, SessionsEndedByTheServerAreReplacedOnTheNextCall) {
  auto stored = Register("Ann", "ann@example.com");
  {
    // Two connections idle in the pool, both about to be ended.
    auto a = db::PoolProbe::Of(*database_).Get();
    auto b = db::PoolProbe::Of(*database_).Get();
    ASSERT_TRUE(a && *a && b && *b);
  }
  ASSERT_EQ(db::PoolProbe::Of(*database_).Idle(), 2u);

  ::testing::internal::CaptureStdout();
  TerminateSessions();
  auto found = database_->FindUserByEmail("ann@example.com");
  TerminateSessions();
  models::User user{0, "Bob", "bob@example.com", kHash};
  auto created = database_->InsertUser(user);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->ID, stored.ID);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_GT(user.ID, stored.ID);
  EXPECT_EQ(out, "");
}

TEST_F(DatabaseTest, AFailedInsertIsRolledBackAndLoggedWithoutTheHash) {
  fresh_.Query("DROP TABLE users");
  size_t before = fresh_.ServerLog().size();
  models::User user{0, "Ann", "ann@example.com", kHash};
  auto where = std::source_location::current();
  ::testing::internal::CaptureStdout();
  auto created = database_->InsertUser(user, nullptr, where);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "ERROR: relation \"users\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(user.ID, 0u);
  EXPECT_EQ(Comparable(out),
            "\r\nDATE \x1b[31;1m" + Here(where) +
                " \x1b[35;1mERROR: relation \"users\" does not exist (SQLSTATE "
                "42P01)\n\x1b[0m\x1b[33m[Tms] \x1b[34;1m[rows:0]\x1b[0m INSERT INTO \"users\" "
                "(\"name\",\"email\",\"password\") VALUES ('Ann','ann@example.com','[redacted]') "
                "RETURNING \"id\"\n");
  auto log = fresh_.ServerLog();
  std::vector<std::string> statements;
  for (auto it = log.begin() + static_cast<long>(before); it != log.end(); ++it) {
    if (it->starts_with("LOG:  statement: ")) statements.push_back(*it);
  }
  EXPECT_EQ(statements,
            (std::vector<std::string>{"LOG:  statement: begin", "LOG:  statement: rollback"}));
}

// A registration that cannot reach the database has no statement yet, so it gets no record in the
// statement log; it is counted with the failed statements all the same.
TEST_F(DatabaseTest, AnInsertThatCannotConnectIsCountedWithoutARecord) {
  Register("Ann", "ann@example.com");  // connections left idle in the pool
  TerminateSessions();
  {
    // Only another database of the cluster can close this one to new sessions.
    std::unique_ptr<PGconn, void (*)(PGconn*)> cluster(PQconnectdb(e2e::ClusterUrl().c_str()),
                                                       PQfinish);
    const std::string close = "ALTER DATABASE \"" + fresh_.name() + "\" ALLOW_CONNECTIONS false";
    std::unique_ptr<PGresult, void (*)(PGresult*)> closed(PQexec(cluster.get(), close.c_str()),
                                                          PQclear);
    ASSERT_EQ(PQresultStatus(closed.get()), PGRES_COMMAND_OK) << PQerrorMessage(cluster.get());
  }
  const std::uint64_t failed_before = database_->ReadStats().statements_failed;
  models::User user{0, "Bob", "bob@example.com", kHash};
  ::testing::internal::CaptureStdout();
  auto created = database_->InsertUser(user);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().text.find("is not currently accepting connections"), std::string::npos)
      << created.error().text;
  EXPECT_EQ(out, "");
  EXPECT_EQ(database_->ReadStats().statements_failed, failed_before + 1);
}

// A server's error carries its SQLSTATE as the server sent it, not only in its text.
TEST_F(DatabaseTest, ServerErrorsCarryTheirSqlState) {
  auto lease = db::PoolProbe::Of(*database_).Get();
  ASSERT_TRUE(lease && *lease);
  auto created = (*lease)->Exec(R"(CREATE TABLE "users" ("id" bigserial))");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, "42P07");
  auto fine = (*lease)->Exec("SELECT 1");
  ASSERT_TRUE(fine);
}

TEST_F(DatabaseTest, AnInsertCutOffByTheServerIsNotRetried) {
  fresh_.Query(
      "CREATE FUNCTION cut_off() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$");
  fresh_.Query(
      "CREATE TRIGGER cut_off BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION cut_off()");
  models::User user{0, "Ann", "ann@example.com", kHash};
  ::testing::internal::CaptureStdout();
  auto created = database_->InsertUser(user);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  // The insert's error, then the rollback's on the closed connection.
  EXPECT_TRUE(created.error().text.starts_with(
      "FATAL: terminating connection due to administrator command (SQLSTATE 57P01); "))
      << created.error().text;
  auto log = fresh_.ServerLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), Execute(kInsert)), 1);
  EXPECT_EQ(fresh_.Query("SELECT count(*) FROM users"), (Table{{"0"}}));

  fresh_.Query("DROP TRIGGER cut_off ON users");
  EXPECT_GT(Register("Bob", "bob@example.com").ID, 0u);
}

TEST_F(DatabaseTest, AFailedCommitReportsTheCommitError) {
  fresh_.Query(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'refused at commit'; END $$");
  fresh_.Query(
      "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON users DEFERRABLE INITIALLY DEFERRED FOR "
      "EACH ROW EXECUTE FUNCTION refuse()");
  size_t before = fresh_.ServerLog().size();
  models::User user{0, "Ann", "ann@example.com", kHash};
  ::testing::internal::CaptureStdout();
  auto created = database_->InsertUser(user);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "ERROR: refused at commit (SQLSTATE P0001)");
  EXPECT_EQ(user.ID, 0u);
  EXPECT_NE(out.find("\x1b[35;1mERROR: refused at commit (SQLSTATE P0001)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[rows:1]"), std::string::npos) << out;
  auto log = fresh_.ServerLog();
  std::vector<std::string> statements;
  for (auto it = log.begin() + static_cast<long>(before); it != log.end(); ++it) {
    if (it->starts_with("LOG:  ")) statements.push_back(*it);
  }
  EXPECT_EQ(statements, (std::vector<std::string>{"LOG:  statement: begin", Execute(kInsert),
                                                  "LOG:  statement: commit"}));
  EXPECT_EQ(fresh_.Query("SELECT count(*) FROM users"), (Table{{"0"}}));
}

TEST_F(DatabaseTest, ASlowInsertWritesASlowRecord) {
  fresh_.Query(
      "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_sleep(0.3); RETURN NEW; END $$");
  fresh_.Query("CREATE TRIGGER slow BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION slow()");
  models::User user{0, "Ann", "ann@example.com", kHash};
  auto where = std::source_location::current();
  ::testing::internal::CaptureStdout();
  auto created = database_->InsertUser(user, nullptr, where);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(Comparable(out),
            "\r\nDATE \x1b[32m" + Here(where) +
                " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[Tms] \x1b[33m[rows:1]\x1b[35m "
                "INSERT INTO \"users\" (\"name\",\"email\",\"password\") VALUES "
                "('Ann','ann@example.com','[redacted]') RETURNING \"id\"\x1b[0m\n");
}

TEST_F(DatabaseTest, AFailingTableCheckCountsAsNoTableAndIsLogged) {
  // A role that may create tables but not read information_schema.
  std::string role = fresh_.name() + "_limited";
  fresh_.Query("DROP TABLE users");
  fresh_.Query("CREATE ROLE " + role + " LOGIN");
  fresh_.Query("GRANT CREATE ON SCHEMA public TO " + role);
  fresh_.Query("REVOKE USAGE ON SCHEMA information_schema FROM PUBLIC");
  auto opened = db::Database::Open(UrlAs(role));
  ASSERT_TRUE(opened) << opened.error().text;
  ::testing::internal::CaptureStdout();
  auto migrated = (*opened)->MigrateUsers();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(migrated) << migrated.error().text;
  EXPECT_NE(out.find("\x1b[35;1mERROR: permission denied for schema information_schema (SQLSTATE "
                     "42501)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("table_name = 'users' AND table_type = 'BASE TABLE'\n"), std::string::npos);
  EXPECT_EQ(fresh_.Query("SELECT tableowner FROM pg_tables WHERE tablename = 'users'"),
            (Table{{role}}));
  opened->reset();
  fresh_.Query("DROP TABLE users");
  fresh_.Query("REVOKE CREATE ON SCHEMA public FROM " + role);
  TerminateSessions();
  fresh_.Query("DROP ROLE " + role);
}

class DatabaseSettingsTest : public DatabaseTest {
 protected:
  void SetUp() override {}

  std::string Show(const std::string& setting) {
    auto lease = db::PoolProbe::Of(*database_).Get();
    EXPECT_TRUE(lease && *lease);
    auto shown = (*lease)->Exec("SHOW " + setting);
    EXPECT_TRUE(shown) << shown.error().text;
    return std::string(shown->Value(0, 0));
  }
};

TEST_F(DatabaseSettingsTest, UnknownKeywordsReachTheServerAsRunTimeParameters) {
  Open(UrlWith("work_mem=1234kB&DateStyle=ISO,%20DMY&TimeZone=Asia/Tokyo"));
  EXPECT_EQ(Show("work_mem"), "1234kB");
  EXPECT_EQ(Show("DateStyle"), "ISO, DMY");
  EXPECT_EQ(Show("TimeZone"), "Asia/Tokyo");
}

TEST_F(DatabaseSettingsTest, TheTimeZoneKeywordSetsTheTimezone) {
  Open(UrlWith("time_zone=Europe/Paris"));
  EXPECT_EQ(Show("TimeZone"), "Europe/Paris");
}

TEST_F(DatabaseSettingsTest, AFullStatementCacheDropsTheLeastRecentlyUsed) {
  Open(UrlWith("statement_cache_capacity=1"));
  Register("Ann", "ann@example.com");
  ASSERT_TRUE(database_->FindUserByEmail("ann@example.com"));
  auto log = fresh_.ServerLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "LOG:  statement: DEALLOCATE " + db::detail::StatementName(kHasTable)),
            1);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "LOG:  statement: DEALLOCATE " + db::detail::StatementName(kInsert)),
            1);
  EXPECT_EQ(Show("server_version_num").empty(), false);
  auto lease = db::PoolProbe::Of(*database_).Get();
  ASSERT_TRUE(lease && *lease);
  auto prepared = (*lease)->Exec("SELECT name FROM pg_prepared_statements");
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->Count(), 1);
  EXPECT_EQ(prepared->Value(0, 0), db::detail::StatementName(kLookup));
}

TEST_F(DatabaseSettingsTest, ACacheOfNoStatementsPreparesNone) {
  Open(UrlWith("statement_cache_capacity=0"));
  Register("Ann", "ann@example.com");
  ASSERT_TRUE(database_->FindUserByEmail("ann@example.com"));
  auto log = fresh_.ServerLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "LOG:  execute <unnamed>: " + kLookup), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.find("stmtcache_") != std::string::npos;
                          }),
            0);
}

// How statements with parameters reach the server in each default_query_exec_mode.
enum class Form { Named, Unnamed, Simple };

struct ModeCase {
  const char* mode;
  Form form;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.mode;
}

// A name and an email that need quoting, a backslash and non-ASCII letters.
const std::string kOddName = "O'Brien \\ Zoë";
const std::string kOddEmail = "zoë.o'brien\\x@例え.jp";

class QueryExecModeTest : public DatabaseTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  void SetUp() override {
    Open(UrlWith(std::string("default_query_exec_mode=") + GetParam().mode));
  }

  // The server's log lines for one statement with parameters: `parameters` as the server shows
  // bound values, `inlined` the text that the simple protocol sends.
  std::vector<std::string> Sent(const std::string& sql, const std::string& parameters,
                                const std::string& inlined) {
    switch (GetParam().form) {
      case Form::Named:
        return {Execute(sql), "DETAIL:  parameters: " + parameters};
      case Form::Unnamed:
        return {"LOG:  execute <unnamed>: " + sql, "DETAIL:  parameters: " + parameters};
      case Form::Simple:
        return {"LOG:  statement: " + inlined};
    }
    return {};
  }

  // The names of the statements prepared on the session of a pooled connection.
  std::vector<std::string> PreparedOnServer() {
    auto lease = db::PoolProbe::Of(*database_).Get();
    EXPECT_TRUE(lease && *lease);
    auto rows = (*lease)->Exec("SELECT name FROM pg_prepared_statements ORDER BY name");
    EXPECT_TRUE(rows) << rows.error().text;
    std::vector<std::string> names;
    for (int row = 0; rows && row < rows->Count(); ++row) names.emplace_back(rows->Value(row, 0));
    return names;
  }
};

TEST_P(QueryExecModeTest, RegistersAndFindsAnAccountInTheModesForm) {
  auto stored = Register(kOddName, kOddEmail);
  ASSERT_GT(stored.ID, 0u);
  auto found = database_->FindUserByEmail(kOddEmail);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->ID, stored.ID);
  EXPECT_EQ(found->Name, kOddName);
  EXPECT_EQ(found->Email, kOddEmail);
  EXPECT_EQ(found->Password, kHash);
  ::testing::internal::CaptureStdout();  // the miss writes a record
  auto missing = database_->FindUserByEmail("o'neil@example.com");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "record not found");

  std::vector<std::string> expected{"LOG:  statement: -- ping"};
  auto add = [&](std::vector<std::string> lines) {
    expected.insert(expected.end(), lines.begin(), lines.end());
  };
  add(Sent(kHasTable, "$1 = 'users', $2 = 'BASE TABLE'",
           "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() "
           "AND table_name = 'users' AND table_type = 'BASE TABLE'"));
  add({"LOG:  statement: " + kCreateTable, "LOG:  statement: begin"});
  // libpq writes a text with a backslash as an escape string, after a blank.
  add(Sent(
      kInsert, "$1 = 'O''Brien \\ Zoë', $2 = 'zoë.o''brien\\x@例え.jp', $3 = '" + kHash + "'",
      R"(INSERT INTO "users" ("name","email","password") VALUES ( E'O''Brien \\ Zoë',)"
      R"( E'zoë.o''brien\\x@例え.jp','$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy') RETURNING "id")"));
  add({"LOG:  statement: commit"});
  add(Sent(
      kLookup, "$1 = 'zoë.o''brien\\x@例え.jp', $2 = '1'",
      R"(SELECT * FROM "users" WHERE email =  E'zoë.o''brien\\x@例え.jp' ORDER BY "users"."id" LIMIT 1)"));
  add(Sent(
      kLookup, "$1 = 'o''neil@example.com', $2 = '1'",
      R"(SELECT * FROM "users" WHERE email = 'o''neil@example.com' ORDER BY "users"."id" LIMIT 1)"));
  EXPECT_EQ(fresh_.ServerLog(), expected);

  std::vector<std::string> named;
  if (GetParam().form == Form::Named) {
    for (const std::string& sql : {kHasTable, kInsert, kLookup}) {
      named.push_back(db::detail::StatementName(sql));
    }
    std::sort(named.begin(), named.end());
  }
  EXPECT_EQ(PreparedOnServer(), named);
}

TEST_P(QueryExecModeTest, AZeroByteInATextFailsTheStatementAndNothingIsCut) {
  Register("Ann", "ann@example.com");
  size_t before = fresh_.ServerLog().size();
  ::testing::internal::CaptureStdout();
  auto found = database_->FindUserByEmail(std::string("ann@example.com\0x", 17));
  models::User user{0, std::string("Bob\0Ann", 7), "bob@example.com", kHash};
  auto created = database_->InsertUser(user);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(found);
  ASSERT_FALSE(created);
  auto log = fresh_.ServerLog();
  std::vector<std::string> after(log.begin() + static_cast<long>(before), log.end());
  if (GetParam().form == Form::Simple) {
    // Refused before anything is sent: only the insert's transaction reaches the server.
    EXPECT_EQ(found.error().text,
              "cannot send argument $1 with the simple protocol: the text holds a zero byte, "
              "which an SQL literal cannot carry");
    EXPECT_EQ(created.error().text,
              "cannot send argument $1 with the simple protocol: the text holds a zero byte, "
              "which an SQL literal cannot carry");
    EXPECT_EQ(after,
              (std::vector<std::string>{"LOG:  statement: begin", "LOG:  statement: rollback"}));
  } else {
    // The whole text reaches the server, which refuses it.
    const std::string refused =
        "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)";
    EXPECT_EQ(found.error().text, refused);
    EXPECT_EQ(created.error().text, refused);
  }
  EXPECT_EQ(fresh_.Query("SELECT name FROM users"), (Table{{"Ann"}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, QueryExecModeTest,
                         ::testing::Values(ModeCase{"cache_statement", Form::Named},
                                           ModeCase{"cache_describe", Form::Unnamed},
                                           ModeCase{"describe_exec", Form::Unnamed},
                                           ModeCase{"exec", Form::Unnamed},
                                           ModeCase{"simple_protocol", Form::Simple}),
                         [](const auto& param_info) { return std::string(param_info.param.mode); });

TEST_F(DatabaseSettingsTest, TheSimpleProtocolRefusesATextLibpqCannotQuote) {
  Open(UrlWith("default_query_exec_mode=simple_protocol"));
  ::testing::internal::CaptureStdout();
  auto found = database_->FindUserByEmail("cut short \xe2\x82");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text,
            "cannot write argument $1 as an SQL literal: incomplete multibyte character");
}

TEST(DatabaseOpen, AServerThatRefusesTheConnectionIsReportedAndLogged) {
  auto where = std::source_location::current();
  ::testing::internal::CaptureStdout();
  auto opened =
      db::Database::Open("postgres://ann:secret@127.0.0.1:1/app", std::chrono::seconds(10), where);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(opened);
  const std::string text =
      "failed to connect to `user=ann database=app`: 127.0.0.1:1 (127.0.0.1): dial error: "
      "Connection refused";
  EXPECT_EQ(opened.error().text, text);
  EXPECT_EQ(Comparable(out), "\r\nDATE \x1b[35m" + Here(where) +
                                 "\n\x1b[0m\x1b[31m[error] \x1b[0m" +
                                 "failed to initialize database, got error " + text + "\n");
}

TEST(DatabaseOpen, AMissingDatabaseIsTheServersError) {
  std::string cluster = e2e::ClusterUrl();
  ASSERT_FALSE(cluster.empty());
  std::string url = e2e::WithDatabase(cluster, "no_such_database");
  ::testing::internal::CaptureStdout();
  auto opened = db::Database::Open(url);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(std::regex_match(
      opened.error().text,
      std::regex("failed to connect to `user=postgres database=no_such_database`: "
                 "127\\.0\\.0\\.1:[0-9]+ \\(127\\.0\\.0\\.1\\): server error: FATAL: database "
                 "\"no_such_database\" does not exist \\(SQLSTATE 3D000\\)")))
      << opened.error().text;
}

TEST(DatabaseOpen, AStringThatCannotBeParsedIsNotLogged) {
  ::testing::internal::CaptureStdout();
  auto opened = db::Database::Open("host=127.0.0.1 port=abc password=secret");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text,
            "cannot parse `host=127.0.0.1 port=abc password=xxxxx`: invalid port (invalid integer "
            "value \"abc\" for connection option \"port\")");
  EXPECT_EQ(out, "");
}

}  // namespace
