// Connect and Migrate as the service calls them: records on standard error, fatal on failure.

#include "internals/db/postgre.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "tests/e2e/harness/database.hpp"

namespace {

// Spliced into std::regex as well as into the death-test patterns, so it keeps to bracket classes
// and counted repetitions, which both read alike. The blank at the end belongs to the match, as in
// "2026/03/02 09:05:03 ".
const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(Postgre, ConnectAndMigrateWriteTheirRecords) {
  e2e::TestDatabase fresh;
  setenv("DATABASE_URL", fresh.url().c_str(), 1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  db::Connect();
  db::Migrate();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(db::DB, nullptr);
  EXPECT_TRUE(std::regex_match(
      err, std::regex(std::string(kStamp) + "db connected\n" + kStamp + "Database migrated\n")))
      << err;
  // The whole of standard error was matched above; this adds that neither call writes a record to
  // standard output.
  EXPECT_EQ(out, "");
  EXPECT_EQ(fresh.Query("SELECT count(*) FROM users"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST(PostgreDeathTest, ConnectEndsTheProcessWhenTheStringCannotBeParsed) {
  // The bracket opened for the IPv6 host is not closed before the path. The expected message must
  // show the password as "xxxxxx" in both places.
  setenv("DATABASE_URL", "postgres://ann:secret@[::1/app", 1);
  // The statement runs in a child process, so its exit with status 1 leaves the test program
  // running. The pattern is searched in the child's standard error; "^" and "\n$" pin it to
  // exactly one record.
  EXPECT_EXIT(
      db::Connect(), ::testing::ExitedWithCode(1),
      std::string("^") + kStamp +
          "Failed to connect to database:cannot parse `postgres://ann:xxxxxx@\\[::1/app`: "
          "failed to parse as URL \\(end of string reached when looking for matching "
          "\"\\]\" in IPv6 host address in URI: \"postgres://ann:xxxxxx@\\[::1/app\"\\)\n$");
}

TEST(PostgreDeathTest, ConnectEndsTheProcessWhenNoServerAnswers) {
  // Uses the key=value form of the connection string, where the test above uses a URL. It relies
  // on nothing listening on port 1 of the loopback address, so the connection is refused at once.
  setenv("DATABASE_URL", "host=127.0.0.1 port=1 user=ann password=secret dbname=app", 1);
  EXPECT_EXIT(db::Connect(), ::testing::ExitedWithCode(1),
              std::string("^") + kStamp +
                  "Failed to connect to database:failed to connect to `user=ann database=app`: "
                  "127\\.0\\.0\\.1:1 \\(127\\.0\\.0\\.1\\): dial error: Connection refused\n$");
}

TEST(PostgreDeathTest, MigrateEndsTheProcessWhenTheTableCannotBeCreated) {
  e2e::TestDatabase fresh;
  // Views and tables share one namespace in PostgreSQL, so this view blocks the creation of a
  // table called users.
  fresh.Query("CREATE VIEW users AS SELECT 1 AS id");
  setenv("DATABASE_URL", fresh.url().c_str(), 1);
  // There is no "^" here because the successful Connect writes its own record first.
  EXPECT_EXIT(
      {
        db::Connect();
        db::Migrate();
      },
      ::testing::ExitedWithCode(1),
      std::string(kStamp) +
          "Migration failed:ERROR: relation \"users\" already exists \\(SQLSTATE 42P07\\)\n$");
}

}  // namespace
