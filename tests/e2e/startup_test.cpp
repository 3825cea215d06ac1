// What the process writes and how it ends, seen from outside.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness/fixture.hpp"

namespace {

// Runs the service as a process and judges it by its stderr records, whether it still runs or with
// what status it ended, and in one case an HTTP reply. Tests of a live service use fixtures
// derived from e2e::ServiceTest. Tests of a failing start build their own e2e::Service with
// wait_until_listening off and wait for the exit instead. The port is fixed at 8080, so a socket
// still listening there would spoil a later start.
class Startup : public e2e::ServiceTest {};

TEST_F(Startup, ANormalStartWritesOnlyItsRecordsWithTimestamps) {
  auto records = e2e::Records(service().Stderr());
  EXPECT_EQ(records.back(), "listening on :8080");
  EXPECT_EQ(service().Stderr().back(), '\n');
  EXPECT_TRUE(service().running());
}

TEST(StartupPortTaken, EndsWithTheListenErrorAndStatusOne) {
  ASSERT_TRUE(e2e::PortIsFree());
  int holder = socket(AF_INET6, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(8080);
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Binding alone may not be enough: Linux lets sockets that all set SO_REUSEADDR bind the same
  // port as long as none of them listens.
  ASSERT_EQ(listen(holder, 1), 0);

  e2e::TestDatabase database;
  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = database.url();
  options.wait_until_listening = false;
  e2e::Service service(std::move(options));
  auto status = service.WaitForExit();
  // Released before the assertions, since a failing ASSERT returns at once and would leave the
  // port taken for later tests.
  close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto records = e2e::Records(service.Stderr());
  // The unsigned size() - 2 below would wrap around with fewer than two records.
  ASSERT_GE(records.size(), 2u) << service.Stderr();
  // This record comes before the bind is tried, so it appears even when listening fails.
  EXPECT_EQ(records[records.size() - 2], "listening on :8080");
  EXPECT_EQ(records.back(), "listen tcp :8080: bind: Address already in use");
}

// A setting that cannot be used stops the start before the database is touched, whichever it is.
struct BadSetting {
  const char* name;
  const char* value;
  // Only the beginning of the expected record; the third case stops just before text it leaves
  // unchecked.
  const char* record;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadSetting.
void PrintTo(const BadSetting& setting, std::ostream* os) {
  *os << setting.name << "=" << setting.value;
}

class StartupWithABadSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(StartupWithABadSetting, EndsBeforeConnecting) {
  e2e::TestDatabase database;
  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = database.url();
  options.env[GetParam().name] = GetParam().value;
  options.wait_until_listening = false;
  e2e::Service service(std::move(options));
  // An empty optional never equals 1, so a missing exit status fails here too.
  EXPECT_EQ(service.WaitForExit(), 1);
  const std::vector<std::string> records = e2e::Records(service.Stderr());
  ASSERT_EQ(records.size(), 1u) << service.Stderr();  // no "db connected" before it
  EXPECT_TRUE(records[0].starts_with(GetParam().record)) << records[0];
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StartupWithABadSetting,
    ::testing::Values(
        BadSetting{"METRICS_ADDR", "localhost:9464",
                   "Invalid setting: METRICS_ADDR=\"localhost:9464\": not an address to listen on "
                   "such as 127.0.0.1:9464 or :9464 (lookup: Invalid argument)"},
        BadSetting{"METRICS_ADDR", "127.0.0.1:metrics",
                   "Invalid setting: METRICS_ADDR=\"127.0.0.1:metrics\": not an address to listen "
                   "on such as 127.0.0.1:9464 or :9464 (unknown port)"},
        BadSetting{"UNFINISHED_HEADS_BUDGET", "0",
                   "Invalid setting: UNFINISHED_HEADS_BUDGET=\"0\": less than one byte for each of "
                   "the "}),
    [](const auto& param_info) {
      // Test names must be unique and METRICS_ADDR occurs twice; the index gives METRICS_ADDR0 and
      // METRICS_ADDR1.
      return std::string(param_info.param.name) + std::to_string(param_info.index);
    });

class StartupWithFewDescriptors : public e2e::ServiceTest {
 protected:
  e2e::ServiceOptions Options() override {
    e2e::ServiceOptions options;
    options.max_open_files = 48;
    return options;
  }
};

TEST_F(StartupWithFewDescriptors, RunningOutOfDescriptorsIsLoggedAndRetried) {
  // Each client is in the middle of a request, so none of them is closed to make room.
  std::vector<std::unique_ptr<e2e::Client>> clients;
  // 60 connections against a limit of 48 descriptors, so accept must fail before all are taken.
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<e2e::Client>());
    clients.back()->Send("GET /api/v1/health HTTP/1.1\r\n");
  }
  ASSERT_TRUE(service().WaitForStderr(
      "http: Accept error: accept tcp [::]:8080: accept4: Too many open files; "
      "retrying in 5ms\n"))
      << service().Stderr();
  // The doubled delay shows a second failure in a row.
  EXPECT_TRUE(service().WaitForStderr("; retrying in 10ms\n")) << service().Stderr();
  clients.clear();
  // Once descriptors are free again, new connections are served.
  auto reply = e2e::Exchange(e2e::Request("GET", "/api/v1/health"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(service().running());
}

}  // namespace
