// What the process writes and how it ends, seen from outside.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/harness/fixture.hpp"

namespace {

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
  ASSERT_EQ(listen(holder, 1), 0);

  e2e::TestDatabase database;
  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = database.url();
  options.wait_until_listening = false;
  e2e::Service service(std::move(options));
  auto status = service.WaitForExit();
  close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto records = e2e::Records(service.Stderr());
  ASSERT_GE(records.size(), 2u) << service.Stderr();
  EXPECT_EQ(records[records.size() - 2], "listening on :8080");
  EXPECT_EQ(records.back(), "listen tcp :8080: bind: Address already in use");
}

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
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<e2e::Client>());
    clients.back()->Send("GET /api/v1/health HTTP/1.1\r\n");
  }
  ASSERT_TRUE(service().WaitForStderr(
      "http: Accept error: accept tcp [::]:8080: accept4: Too many open files; "
      "retrying in 5ms\n"))
      << service().Stderr();
  EXPECT_TRUE(service().WaitForStderr("; retrying in 10ms\n")) << service().Stderr();
  clients.clear();
  // Once descriptors are free again, new connections are served.
  auto reply = e2e::Exchange(e2e::Request("GET", "/api/v1/health"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(service().running());
}

}  // namespace
