// The command line: --version and --help answer without reading .env, connecting or listening;
// any other arguments are ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness/changelog.hpp"
#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/mute_server.hpp"
#include "tests/e2e/harness/service.hpp"

namespace {

// Runs the real binary with various arguments and checks its exit status, both output streams and
// whether a database was contacted. Tests of the informing options go through RunWith, which waits
// for the process to end and returns an Outcome to inspect. The manual page test lets help2man run
// the binary through CommandOutput instead. The ignored-arguments test builds its own service on a
// test database, because there the process has to stay up and answer requests.
constexpr std::string_view kUsage = "Usage: authsvc [OPTION]\n";

// Every setting the service reads, each of which --help explains.
constexpr std::array kSettings = {"JWT_KEY",
                                  "JWT_KEY_FILE",
                                  "DATABASE_URL",
                                  "APP_ENV",
                                  "PGHOST",
                                  "PGPASSWORD",
                                  "PGSSLROOTCERT",
                                  "HASH_QUEUE_LIMIT",
                                  "DATABASE_TIMEOUT",
                                  "REQUEST_HEAD_TIMEOUT",
                                  "REQUEST_BODY_TIMEOUT",
                                  "REPLY_STALL_TIMEOUT",
                                  "UNFINISHED_HEADS_BUDGET",
                                  "METRICS_ADDR"};

// The command goes through a shell, so callers quote their own paths. Only standard output is
// captured and the exit status is dropped; if popen fails, the result is empty.
std::string CommandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  // fgets stores at most 4095 characters plus the terminator, so a longer line arrives in several
  // pieces that are joined again in `out`.
  std::array<char, 4096> chunk{};
  while (pipe && std::fgets(chunk.data(), chunk.size(), pipe.get())) out += chunk.data();
  return out;
}

// Falls back to "unknown" when git prints nothing, as it does outside a checkout; its error text
// is discarded so that it cannot clutter the test log.
std::string ExpectedRevision() {
  std::string head =
      CommandOutput("git -C '" AUTHSVC_SOURCE_DIR "' rev-parse --short=12 HEAD 2>/dev/null");
  if (!head.empty() && head.back() == '\n') head.pop_back();
  return head.empty() ? "unknown" : head;
}

struct Outcome {
  int status = -1;
  std::string out, err;
  bool database_contacted = false;
};

// Runs the binary with `arguments`; the database it would reach is named both in its
// environment and in a .env of its working directory.
Outcome RunWith(std::vector<std::string> arguments) {
  // Declared before the service so that it is destroyed after it and can notice a connection
  // during the whole run.
  e2e::MuteServer database;
  e2e::ServiceOptions options;
  options.arguments = std::move(arguments);
  // These runs are expected to end by themselves without ever listening.
  options.wait_until_listening = false;
  options.env["JWT_KEY"] = "a-key";
  options.env["DATABASE_URL"] = database.Url("?connect_timeout=1");
  e2e::Service service(std::move(options));
  std::ofstream(service.working_dir() + "/.env")
      << "DATABASE_URL=" << database.Url("?connect_timeout=1") << "\n";
  Outcome run;
  // A process that yields no exit status is recorded as -1000, which no real exit status equals,
  // so the check for 0 fails. Output and database contact are read only after this wait, when the
  // run is over.
  run.status = service.WaitForExit().value_or(-1000);
  run.out = service.Stdout();
  run.err = service.Stderr();
  run.database_contacted = database.Connected();
  return run;
}

class InformingOption : public ::testing::TestWithParam<const char*> {};

TEST_P(InformingOption, AnswersOnStandardOutputAndTouchesNothing) {
  // Without this, a listener left by another process would make the port check after the run fail
  // for the wrong reason.
  ASSERT_TRUE(e2e::PortIsFree());
  Outcome run = RunWith({GetParam()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.database_contacted);
  EXPECT_TRUE(e2e::PortIsFree());
  EXPECT_FALSE(run.out.empty());
}

INSTANTIATE_TEST_SUITE_P(CommandLine, InformingOption,
                         ::testing::Values("--version", "-V", "--help", "-h"));

TEST(CommandLine, VersionNamesTheChangelogsNewestVersionAndTheRevision) {
  const std::string version = e2e::ChangelogVersion();
  ASSERT_FALSE(version.empty()) << "no version heading in CHANGELOG.md";
  for (const char* option : {"--version", "-V"}) {
    Outcome run = RunWith({option});
    // The whole output is compared, so an extra line fails too. Version 1.2.0 at revision
    // 0123456789ab must give "authsvc 1.2.0 (revision 0123456789ab)" and a newline. The revision
    // is read from the checkout while the test runs, so the binary has to report that same HEAD.
    EXPECT_EQ(run.out, "authsvc " + version + " (revision " + ExpectedRevision() + ")\n");
  }
}

TEST(CommandLine, HelpGivesTheUsageAndEverySetting) {
  for (const char* option : {"--help", "-h"}) {
    Outcome run = RunWith({option});
    EXPECT_TRUE(run.out.starts_with(kUsage)) << run.out;
    for (const char* setting : kSettings) {
      EXPECT_NE(run.out.find(setting), std::string::npos) << setting << " missing from " << option;
    }
  }
}

// The manual page is made from --help and --version; each setting becomes an entry of its own.
TEST(CommandLine, Help2manMakesAManualPageWithEverySetting) {
  // Standard error is merged in so that a complaint from help2man shows up in the failure message
  // below.
  std::string page = CommandOutput("help2man --no-info --name='authentication service' '" +
                                   std::string(AUTHSVC_BINARY) + "' 2>&1");
  // Fatal, because substr below would throw if the heading were not found.
  ASSERT_NE(page.find(".SH ENVIRONMENT"), std::string::npos) << page;
  EXPECT_NE(page.find(".SH OPTIONS"), std::string::npos);
  EXPECT_NE(page.find("authsvc " + e2e::ChangelogVersion()), std::string::npos);
  std::string environment = page.substr(page.find(".SH ENVIRONMENT"));
  // Matching the complete tag line keeps JWT_KEY from being satisfied by the entry for
  // JWT_KEY_FILE. The PG settings in kSettings are not asked for here, so a new setting may need
  // adding to both lists.
  for (const char* setting :
       {"JWT_KEY", "JWT_KEY_FILE", "DATABASE_URL", "APP_ENV", "HASH_QUEUE_LIMIT",
        "DATABASE_TIMEOUT", "REQUEST_HEAD_TIMEOUT", "REQUEST_BODY_TIMEOUT", "REPLY_STALL_TIMEOUT",
        "UNFINISHED_HEADS_BUDGET", "METRICS_ADDR"}) {
    // An entry is a tagged paragraph (.TP) whose tag line is the setting's name.
    EXPECT_NE(environment.find(".TP\n" + std::string(setting) + "\n"), std::string::npos)
        << setting << " is no entry of its own";
  }
}

// Any other arguments are ignored: the service starts and serves as it does without them.
class IgnoredArguments : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(IgnoredArguments, TheServiceStartsAndServesAsWithout) {
  ASSERT_TRUE(e2e::PortIsFree());
  e2e::TestDatabase database;
  e2e::ServiceOptions options;
  options.arguments = GetParam();
  options.env["JWT_KEY"] = std::string(e2e::kSigningKey);
  options.env["DATABASE_URL"] = database.url();
  e2e::Service service(std::move(options));
  ASSERT_TRUE(service.running()) << service.Stderr();
  // The exact list rules out any extra record, such as a warning about an argument. With "--port
  // 9999 x" the service must still report :8080.
  EXPECT_EQ(e2e::Records(service.Stderr()),
            (std::vector<std::string>{"db connected", "Database migrated", "listening on :8080"}));
  e2e::Client client;
  EXPECT_TRUE(e2e::AnswersHealth(client));
  EXPECT_EQ(service.Stdout(), "");
}

// The last two cases show that --version informs only when it stands alone: followed by another
// argument, it is ignored like the rest.
INSTANTIATE_TEST_SUITE_P(CommandLine, IgnoredArguments,
                         ::testing::Values(std::vector<std::string>{"--port", "9999", "x"},
                                           std::vector<std::string>{"--verbose"},
                                           std::vector<std::string>{"-x"},
                                           std::vector<std::string>{""},
                                           std::vector<std::string>{"--help=all"},
                                           std::vector<std::string>{"--version", "--help"},
                                           std::vector<std::string>{"--version", "extra"}));

}  // namespace
