// Starting the service on a database that already has a "users" table: what the server receives,
// the table it ends up with, the rows it keeps, and how a refused change ends the start.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness/database.hpp"
#include "tests/e2e/harness/service.hpp"

namespace {

using Lines = std::vector<std::string>;
using Rows = std::vector<Lines>;

// The statements of a start as short labels: "check" for the table check, "inspect" for a
// prepared query that reads the catalogs, "comment <column>" for a column's comment query, and
// simple queries (the one-row probe, schema changes) as their text. The ping is left out.
Lines Labels(const std::vector<e2e::LoggedStatement>& statements) {
  // Matched against the whole parameter text: $1 = 'users', $2 = 'email' gives the column "email",
  // while a query with a further parameter does not match and counts as an inspection. Being
  // static, the pattern is compiled once.
  static const std::regex comment("\\$1 = 'users', \\$2 = '([a-z]+)'");
  Lines labels;
  for (const auto& statement : statements) {
    std::smatch column;
    if (!statement.prepared) {
      // The ping is dropped here without a label, so expected lists need not mention it.
      if (statement.sql != "-- ping") labels.push_back(statement.sql);
    } else if (statement.sql.starts_with("SELECT count(*) FROM information_schema.tables")) {
      // Tested before the parameters and by its beginning only, so the rest of the query does not
      // matter.
      labels.push_back("check");
    } else if (std::regex_match(statement.parameters, column, comment)) {
      labels.push_back("comment " + column[1].str());
    } else {
      // Whatever prepared statement is left lands here. A new catalog query in the service
      // therefore shows up as one more "inspect" and changes the expected lists.
      labels.push_back("inspect");
    }
  }
  return labels;
}

// One inspection of the table: five catalog queries and the one-row probe.
const Lines kInspection = {"inspect", "inspect", R"(SELECT * FROM "users" LIMIT 1)",
                           "inspect", "inspect", "inspect"};
// The columns in the order the service goes through them. The list fits whole only when no column
// is added, altered or inspected again in between.
const Lines kComments = {"comment id", "comment name", "comment email", "comment password"};

// Lets a case mix the shared lists with labels of its own, in the order the server should receive
// them.
Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The statements that change the schema.
Lines Changes(const Lines& labels) {
  Lines changes;
  for (const std::string& label : labels) {
    // Dropping a constraint is covered too, since it is sent as an ALTER TABLE. The labels
    // "check", "inspect" and "comment ..." and the one-row probe match neither prefix.
    if (label.starts_with("ALTER ") || label.starts_with("CREATE ")) changes.push_back(label);
  }
  return changes;
}

// The table as the catalogs describe it: one line per column (name, type, nullable, default,
// comment), then one per constraint (name, kind, definition) and one per index.
Lines Describe(const e2e::TestDatabase& database) {
  Lines lines;
  // In SQL, joining text with NULL gives NULL, so without coalesce a column lacking a default or a
  // comment would lose its whole line. A "-" marks either as absent: "name text NO - -" is a text
  // column that is not nullable and has neither. Ordering by position puts a column added by the
  // migration last. The schema filter keeps a users table in another schema out.
  for (const auto& row : database.Query(
           "SELECT column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
           "coalesce(column_default, '-') || ' ' || coalesce(col_description('public.users'::"
           "regclass, ordinal_position), '-') FROM information_schema.columns WHERE table_schema "
           "= 'public' AND table_name = 'users' ORDER BY ordinal_position")) {
    lines.push_back(row[0]);
  }
  // The kind is PostgreSQL's one-letter code: p for primary key, u for unique, c for check.
  // Sorting by name makes the lines independent of the order of creation.
  for (const auto& row : database.Query(
           "SELECT 'constraint ' || conname || ' ' || contype::text || ' ' || "
           "pg_get_constraintdef(oid) "
           "FROM pg_constraint WHERE conrelid = 'public.users'::regclass ORDER BY conname")) {
    lines.push_back(row[0]);
  }
  // An index that backs a constraint is listed here as well, so users_pkey appears once as a
  // constraint and once as an index.
  for (const auto& row : database.Query("SELECT 'index ' || indexname FROM pg_indexes WHERE "
                                        "schemaname = 'public' AND tablename = 'users' ORDER BY "
                                        "indexname")) {
    lines.push_back(row[0]);
  }
  return lines;
}

// One start of the service on a database, stopped again once it listens.
struct Start {
  bool listening = false;
  int status = 0;   // the exit status when it did not get to listen
  Lines records;    // standard error, without timestamps
  std::string out;  // standard output: the statement log
  Lines sent;       // Labels() of what the server received
};

// The statement log without its slow-statement records: a catalogue query that takes 200 ms on a
// busy machine is no failure, and failures are what these tests look for.
std::string WithoutSlowRecords(const std::string& out) {
  constexpr std::string_view kRecordStart = "\r\n";
  std::string kept;
  for (std::size_t at = 0; at < out.size();) {
    // A record begins with the separator itself, so the search starts behind it; from `at` it
    // would find the present record again and never advance. With no further separator the record
    // runs to the end of the text. Either way `next` is greater than `at`, which ends the loop.
    std::size_t next = out.find(kRecordStart, at + kRecordStart.size());
    if (next == std::string::npos) next = out.size();
    // A view into `out`, which outlives the loop; only records that are kept are copied.
    std::string_view record(out.data() + at, next - at);
    if (record.find("SLOW SQL >= ") == std::string_view::npos) kept += record;
    at = next;
  }
  return kept;
}

Start StartOn(const e2e::TestDatabase& database) {
  // The log already holds the setup and any earlier start, so its length is noted before the
  // service runs.
  size_t before = database.ServerLog().size();
  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = database.url();
  options.env["JWT_KEY"] = "e2e-signing-key";
  // The service lives only as long as this call, so a test can start a second one on the same
  // database afterwards.
  e2e::Service service(std::move(options));
  Start start;
  start.listening = service.running();
  // Asked only when the service is not listening, since one that runs has no reason to exit. -1000
  // stands for no exit status at all; it is neither a status from 0 to 255 nor a negated signal
  // number, so it cannot pass for a real result.
  if (!start.listening) start.status = service.WaitForExit().value_or(-1000);
  start.records = e2e::Records(service.Stderr());
  start.out = WithoutSlowRecords(service.Stdout());
  Lines log = database.ServerLog();
  // Only the lines added since `before` count: with 40 lines noted and 62 now, the last 22 are
  // labelled. The cast gives the iterator a signed offset.
  start.sent = Labels(e2e::Statements(Lines(log.begin() + static_cast<long>(before), log.end())));
  return start;
}

// A successful start writes the same three records whether or not the migration changed something.
const Lines kStarted = {"db connected", "Database migrated", "listening on :8080"};
// The explicit order keeps the answer the same when a change rewrites the table. The id is left
// out, as one of the tables starts without that column.
const std::string kRows = "SELECT name, email, password FROM users ORDER BY email, name";

struct MigrationCase {
  const char* name;
  std::string setup;         // SQL that makes the table and its rows
  // The service inspects the table, then takes id, name, email and password in turn. A column that
  // is present and needs nothing gets its comment query only. One that differs in type or default,
  // or that has a comment, is preceded by a second inspection; its ALTER statements follow, and
  // its comment query comes last. A missing column gets an ADD and no comment query.
  Lines sent;                // what the start sends, as Labels()
  Lines table;               // Describe() afterwards
  // It has to run both before and after the migration, so a case whose table lacks one of these
  // columns at first brings its own query.
  std::string rows = kRows;  // a query whose answer the migration must not change
};

// GoogleTest finds this by the type of its argument, so it must stay in the same namespace as
// MigrationCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const MigrationCase& c, std::ostream* os) {
  *os << c.name;
}

class Migration : public ::testing::TestWithParam<MigrationCase> {
 protected:
  // The service listens on a fixed port, so a process already there could be taken for it. A
  // failed assertion in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(e2e::PortIsFree()) << "something listens on port 8080"; }

  // GoogleTest builds a new fixture object for each case, so no case sees the tables of another.
  e2e::TestDatabase database_;
};

TEST_P(Migration, AlignsTheTableKeepsTheRowsAndASecondStartChangesNothing) {
  const MigrationCase& c = GetParam();
  // An empty string means the setup succeeded; otherwise the error text appears in the failure
  // message.
  ASSERT_EQ(database_.TryExec(c.setup), "");
  // Read before the first start, as the reference for both later comparisons.
  Rows rows = database_.Query(c.rows);

  Start first = StartOn(database_);
  ASSERT_TRUE(first.listening) << ::testing::PrintToString(first.records);
  EXPECT_EQ(first.records, kStarted);
  // Slow records are already removed, so text left here would be something else, such as a failed
  // statement.
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.sent, c.sent);
  EXPECT_EQ(Describe(database_), c.table);
  EXPECT_EQ(database_.Query(c.rows), rows);

  Start second = StartOn(database_);
  ASSERT_TRUE(second.listening) << ::testing::PrintToString(second.records);
  // Only the changes are compared, not the full list: a column with a comment brings a second
  // inspection at each start even when nothing is altered.
  EXPECT_EQ(Changes(second.sent), Lines{});
  EXPECT_EQ(Describe(database_), c.table);
  EXPECT_EQ(database_.Query(c.rows), rows);
}

// Ends with a semicolon, as does kSomeRows, so that further SQL can be appended directly.
const std::string kMatching =
    "CREATE TABLE users (id bigserial PRIMARY KEY, name text NOT NULL, email text NOT NULL, "
    "password text NOT NULL);";
// The doubled quote is one quote in SQL: the name is Bob O'Neil. No id is given, so the rows also
// fit a table without that column or with an id of another type.
const std::string kSomeRows =
    "INSERT INTO users (name, email, password) VALUES ('Ann', 'ann@example.com', 'h1'), "
    "('Bob O''Neil', 'bob@example.com', 'h2');";
// bigserial is not a stored type: the catalogs show a bigint that is not nullable and takes its
// default from a sequence.
const Lines kMatchingTable = {"id bigint NO nextval('users_id_seq'::regclass) -",
                              "name text NO - -",
                              "email text NO - -",
                              "password text NO - -",
                              "constraint users_pkey p PRIMARY KEY (id)",
                              "index users_pkey"};

// For example Alter("email", "SET NOT NULL") gives ALTER TABLE "users" ALTER COLUMN "email" SET
// NOT NULL, the exact text expected in the server's log.
std::string Alter(const std::string& column, const std::string& change) {
  return R"(ALTER TABLE "users" ALTER COLUMN ")" + column + "\" " + change;
}

// A nullable column alone is no reason for a change: a plain nullable text name stays as it is.
// Once its type, default or comment calls for a closer look, SET NOT NULL is sent too, as for the
// varchar email and the commented name. The id column is left alone whatever its type. A unique
// constraint named uni_users_email is dropped, with its index, only when it covers the email
// alone. Cases with their own query need one: a name that does not exist yet, repeated emails, or
// rows in another schema.
INSTANTIATE_TEST_SUITE_P(
    PresentTables, Migration,
    ::testing::Values(
        MigrationCase{"MatchingTableIsOnlyInspected", kMatching + kSomeRows,
                      Join({{"check"}, kInspection, kComments}), kMatchingTable},
        MigrationCase{"VarcharNullableEmailBecomesTextNotNull",
                      "CREATE TABLE users (id bigserial PRIMARY KEY, name text NOT NULL, email "
                      "varchar(255), password text NOT NULL);" +
                          kSomeRows,
                      Join({{"check"},
                            kInspection,
                            {"comment id", "comment name"},
                            kInspection,
                            {Alter("email", R"(TYPE text USING "email"::text)"),
                             Alter("email", "SET NOT NULL"), "comment email", "comment password"}}),
                      kMatchingTable},
        MigrationCase{
            "DefaultIsDropped",
            "CREATE TABLE users (id bigserial PRIMARY KEY, name text NOT NULL, email text NOT "
            "NULL, password text NOT NULL DEFAULT 'none');" +
                kSomeRows,
            Join({{"check"},
                  kInspection,
                  {"comment id", "comment name", "comment email"},
                  kInspection,
                  {Alter("password", "DROP DEFAULT"), "comment password"}}),
            kMatchingTable},
        MigrationCase{"CommentIsKept",
                      kMatching + "COMMENT ON COLUMN users.name IS 'shown name';" + kSomeRows,
                      Join({{"check"},
                            kInspection,
                            {"comment id"},
                            kInspection,
                            {"comment name", "comment email", "comment password"}}),
                      {"id bigint NO nextval('users_id_seq'::regclass) -",
                       "name text NO - shown name", "email text NO - -", "password text NO - -",
                       "constraint users_pkey p PRIMARY KEY (id)", "index users_pkey"}},
        MigrationCase{
            "NullableCommentedNameBecomesNotNull",
            "CREATE TABLE users (id bigserial PRIMARY KEY, name text, email text NOT NULL, "
            "password text NOT NULL); COMMENT ON COLUMN users.name IS 'shown name';" +
                kSomeRows,
            Join({{"check"},
                  kInspection,
                  {"comment id"},
                  kInspection,
                  {Alter("name", "SET NOT NULL"), "comment name", "comment email",
                   "comment password"}}),
            {"id bigint NO nextval('users_id_seq'::regclass) -", "name text NO - shown name",
             "email text NO - -", "password text NO - -",
             "constraint users_pkey p PRIMARY KEY (id)", "index users_pkey"}},
        MigrationCase{
            "NullableTextNameStaysNullable",
            "CREATE TABLE users (id bigserial PRIMARY KEY, name text, email text NOT NULL, "
            "password text NOT NULL); INSERT INTO users (email, password) VALUES ('x@y', 'h');" +
                kSomeRows,
            Join({{"check"}, kInspection, kComments}),
            {"id bigint NO nextval('users_id_seq'::regclass) -", "name text YES - -",
             "email text NO - -", "password text NO - -",
             "constraint users_pkey p PRIMARY KEY (id)", "index users_pkey"}},
        MigrationCase{
            "MissingNameIsAddedToAnEmptyTable",
            "CREATE TABLE users (id bigserial PRIMARY KEY, email text NOT NULL, password text NOT "
            "NULL);",
            Join({{"check"},
                  kInspection,
                  {"comment id", R"(ALTER TABLE "users" ADD "name" text NOT NULL)", "comment email",
                   "comment password"}}),
            {"id bigint NO nextval('users_id_seq'::regclass) -", "email text NO - -",
             "password text NO - -", "name text NO - -", "constraint users_pkey p PRIMARY KEY (id)",
             "index users_pkey"},
            "SELECT count(*) FROM users"},
        MigrationCase{
            "MissingIdIsAddedWithoutAPrimaryKey",
            "CREATE TABLE users (name text NOT NULL, email text NOT NULL, password text NOT "
            "NULL);" +
                kSomeRows,
            Join({{"check"},
                  kInspection,
                  {R"(ALTER TABLE "users" ADD "id" bigserial)", "comment name", "comment email",
                   "comment password"}}),
            {"name text NO - -", "email text NO - -", "password text NO - -",
             "id bigint NO nextval('users_id_seq'::regclass) -"}},
        MigrationCase{
            "IdIsNeverTouched",
            "CREATE TABLE users (id varchar(20) DEFAULT 'none', name text NOT NULL, email text NOT "
            "NULL, password text NOT NULL); COMMENT ON COLUMN users.id IS 'key';" +
                kSomeRows,
            Join({{"check"}, kInspection, kComments}),
            {"id character varying YES 'none'::character varying key", "name text NO - -",
             "email text NO - -", "password text NO - -"}},
        MigrationCase{
            "ExtraColumnsAndIndexesStay",
            "CREATE TABLE users (id bigserial PRIMARY KEY, nickname varchar(20) DEFAULT 'n', name "
            "text NOT NULL, email text NOT NULL, password text NOT NULL, age int CHECK (age > "
            "0)); CREATE INDEX users_email_idx ON users (email);" +
                kSomeRows,
            Join({{"check"}, kInspection, kComments}),
            {"id bigint NO nextval('users_id_seq'::regclass) -",
             "nickname character varying YES 'n'::character varying -", "name text NO - -",
             "email text NO - -", "password text NO - -", "age integer YES - -",
             "constraint users_age_check c CHECK ((age > 0))",
             "constraint users_pkey p PRIMARY KEY (id)", "index users_email_idx",
             "index users_pkey"}},
        MigrationCase{
            "ItsOwnUniqueConstraintIsDropped",
            "CREATE TABLE users (id bigserial PRIMARY KEY, name text NOT NULL, email text NOT NULL "
            "CONSTRAINT uni_users_email UNIQUE, password text NOT NULL);" +
                kSomeRows,
            Join({{"check"},
                  kInspection,
                  {"comment id", "comment name",
                   R"(ALTER TABLE "users" DROP CONSTRAINT "uni_users_email")", "comment email",
                   "comment password"}}),
            kMatchingTable},
        MigrationCase{"AUniqueConstraintOverSeveralColumnsStays",
                      kMatching +
                          "ALTER TABLE users ADD CONSTRAINT uni_users_email UNIQUE (email, name);" +
                          kSomeRows,
                      Join({{"check"}, kInspection, kComments}),
                      {"id bigint NO nextval('users_id_seq'::regclass) -", "name text NO - -",
                       "email text NO - -", "password text NO - -",
                       "constraint uni_users_email u UNIQUE (email, name)",
                       "constraint users_pkey p PRIMARY KEY (id)", "index uni_users_email",
                       "index users_pkey"}},
        MigrationCase{
            "DuplicateEmailsAreConverted",
            "CREATE TABLE users (id bigserial PRIMARY KEY, name text NOT NULL, email char(15) NOT "
            "NULL, password text NOT NULL);" +
                kSomeRows + kSomeRows,
            Join({{"check"},
                  kInspection,
                  {"comment id", "comment name"},
                  kInspection,
                  {Alter("email", R"(TYPE text USING "email"::text)"), "comment email",
                   "comment password"}}),
            kMatchingTable, "SELECT name, rtrim(email), password FROM users ORDER BY id"},
        MigrationCase{
            "ATableInAnotherSchemaDoesNotCount",
            "CREATE SCHEMA other; CREATE TABLE other.users (x int);",
            {"check",
             R"(CREATE TABLE "users" ("id" bigserial,"name" text NOT NULL,"email" text NOT NULL,"password" text NOT NULL,PRIMARY KEY ("id")))"},
            kMatchingTable,
            "SELECT count(*) FROM other.users"}));

// Here the service makes the table itself, so this test checks that what it creates also passes
// its own inspection.
TEST(MigrationOfItsOwnTable, ASecondStartOnlyInspectsTheTable) {
  ASSERT_TRUE(e2e::PortIsFree()) << "something listens on port 8080";
  e2e::TestDatabase database;
  Start first = StartOn(database);
  ASSERT_TRUE(first.listening) << ::testing::PrintToString(first.records);
  // The one change is the CREATE TABLE; a new table needs no ALTER after it.
  EXPECT_EQ(Changes(first.sent).size(), 1u);
  // The rows can only be added now, because the table does not exist before the first start.
  database.Query(kSomeRows);
  Rows rows = database.Query(kRows);

  Start second = StartOn(database);
  ASSERT_TRUE(second.listening) << ::testing::PrintToString(second.records);
  EXPECT_EQ(second.records, kStarted);
  EXPECT_EQ(second.out, "");
  // Unlike the parameterised test, this compares the whole list: one inspection and four comment
  // queries, with no second inspection.
  EXPECT_EQ(second.sent, Join({{"check"}, kInspection, kComments}));
  EXPECT_EQ(Describe(database), kMatchingTable);
  EXPECT_EQ(database.Query(kRows), rows);
}

// A start whose migration the server refuses.
struct FailureCase {
  const char* name;
  std::string setup;
  // Expected twice: on standard error behind "Migration failed:", and in the error record of the
  // statement log.
  std::string error;      // the server's error text
  // Must also be the last statement the server received, so the service may not go on after the
  // refusal.
  std::string statement;  // the refused statement
  Lines table;            // Describe() afterwards: what succeeded before stays
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// A fixture of its own, because GoogleTest ties a parameterised fixture to one parameter type.
class RefusedMigration : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::PortIsFree()) << "something listens on port 8080"; }

  e2e::TestDatabase database_;
};

// The statement log's error record for a statement of the alignment: it names no caller.
std::string ErrorRecordPattern(const std::string& error, const std::string& statement) {
  // Error texts and SQL contain characters with a meaning in a regex. In the replacement, $& is
  // the matched character, so (SQLSTATE 23502) becomes \(SQLSTATE 23502\) and matches itself.
  auto literal = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  // Only the timestamp and the duration may vary. The colour codes, the line breaks and the row
  // count of 0 are matched exactly, so a change in the log's layout fails here even if the error
  // is right.
  return "\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \x1b\\[31;1m \x1b\\[35;1m" +
         literal(error) +
         "\n\x1b\\[0m\x1b\\[33m\\[[0-9]+\\.[0-9]{3}ms\\] \x1b\\[34;1m\\[rows:0\\]" + "\x1b\\[0m " +
         literal(statement) + "\n";
}

TEST_P(RefusedMigration, EndsTheStartWithTheServersError) {
  const FailureCase& c = GetParam();
  ASSERT_EQ(database_.TryExec(c.setup), "");
  Start start = StartOn(database_);
  ASSERT_FALSE(start.listening);
  EXPECT_EQ(start.status, 1);
  // The connection is reported before the migration runs, so its record precedes the failure. No
  // space follows the colon.
  EXPECT_EQ(start.records, (Lines{"db connected", "Migration failed:" + c.error}));
  // regex_match must cover the whole output, so exactly one error record is allowed, with nothing
  // before or after it.
  EXPECT_TRUE(std::regex_match(start.out, std::regex(ErrorRecordPattern(c.error, c.statement))))
      << start.out;
  // Calling back() on an empty list is undefined, so the test has to stop here if nothing was
  // sent.
  ASSERT_FALSE(start.sent.empty());
  EXPECT_EQ(start.sent.back(), c.statement);
  EXPECT_EQ(Describe(database_), c.table);
}

// Each table shows how far the start got. The varchar(50) email has already become text when
// dropping uni_users_email fails, since the constraint there is called users_email_key. In the
// last case SET NOT NULL is refused because of the stored null, and the default 'none' is still in
// place, as it would only be dropped afterwards. Adding a NOT NULL name without a default fails as
// soon as the table has one row; on an empty table the same statement succeeds.
INSTANTIATE_TEST_SUITE_P(
    PresentTables, RefusedMigration,
    ::testing::Values(
        FailureCase{
            "MissingNameOnATableWithRows",
            "CREATE TABLE users (id bigserial PRIMARY KEY, email text NOT NULL, password text NOT "
            "NULL); INSERT INTO users (email, password) VALUES ('a@b', 'h');",
            R"(ERROR: column "name" of relation "users" contains null values (SQLSTATE 23502))",
            R"(ALTER TABLE "users" ADD "name" text NOT NULL)",
            {"id bigint NO nextval('users_id_seq'::regclass) -", "email text NO - -",
             "password text NO - -", "constraint users_pkey p PRIMARY KEY (id)",
             "index users_pkey"}},
        FailureCase{
            "UniqueConstraintUnderAnotherName",
            "CREATE TABLE users (id bigserial PRIMARY KEY, name text NOT NULL, email varchar(50) "
            "NOT NULL UNIQUE, password text NOT NULL);",
            R"(ERROR: constraint "uni_users_email" of relation "users" does not exist (SQLSTATE 42704))",
            R"(ALTER TABLE "users" DROP CONSTRAINT "uni_users_email")",
            {"id bigint NO nextval('users_id_seq'::regclass) -", "name text NO - -",
             "email text NO - -", "password text NO - -",
             "constraint users_email_key u UNIQUE (email)",
             "constraint users_pkey p PRIMARY KEY (id)", "index users_email_key",
             "index users_pkey"}},
        FailureCase{
            "NullInAColumnThatMustNotHoldOne",
            "CREATE TABLE users (id bigserial PRIMARY KEY, name text NOT NULL, email text NOT "
            "NULL, "
            "password text DEFAULT 'none'); INSERT INTO users (name, email, password) VALUES "
            "('Ann', 'a@b', NULL);",
            R"(ERROR: column "password" of relation "users" contains null values (SQLSTATE 23502))",
            Alter("password", "SET NOT NULL"),
            {"id bigint NO nextval('users_id_seq'::regclass) -", "name text NO - -",
             "email text NO - -", "password text YES 'none'::text -",
             "constraint users_pkey p PRIMARY KEY (id)", "index users_pkey"}}));

}  // namespace
