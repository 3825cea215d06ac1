// The service under systemd's eyes: the notify protocol (READY=1 once the listener is open,
// WATCHDOG=1 from the event loops while WatchdogSec= is set, STOPPING=1 when the drain begins),
// received on a datagram socket of the test's own; and the process holding the key is not
// readable by other processes of its user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/client.hpp"
#include "tests/e2e/harness/database.hpp"
#include "tests/e2e/harness/mute_server.hpp"
#include "tests/e2e/harness/service.hpp"
#include "tests/e2e/harness/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What systemd would listen on: a datagram socket at a path of the test's own.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = testing::TempDir() + "/notify-" + std::to_string(getpid());
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // The next datagram, or nothing within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    timeval wait{static_cast<time_t>(timeout.count() / 1000),
                 static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Receives until a datagram holds `line` as one of its lines; the datagrams received before it
  // are added to `before`.
  bool WaitFor(std::string_view line, std::vector<std::string>* before = nullptr,
               std::chrono::seconds timeout = 30s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto message = Receive(500ms);
      if (!message) continue;
      if (HasLine(*message, line)) return true;
      if (before) before->push_back(*message);
    }
    return false;
  }

  static bool HasLine(const std::string& message, std::string_view line) {
    return ("\n" + message + "\n").find("\n" + std::string(line) + "\n") != std::string::npos;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

e2e::ServiceOptions UnderSystemd(const e2e::TestDatabase& database, const NotifySocket& socket,
                                 std::optional<std::string> watchdog_usec) {
  e2e::ServiceOptions options;
  options.env["DATABASE_URL"] = database.url();
  options.env["JWT_KEY"] = "e2e-signing-key";
  options.env["NOTIFY_SOCKET"] = socket.path();
  options.env["WATCHDOG_USEC"] = watchdog_usec;
  options.wait_until_listening = false;
  return options;
}

TEST(SystemdNotify, ReadyOnceListeningKeepAlivesFromTheLoopsAndStoppingAtTheDrain) {
  ASSERT_TRUE(e2e::PortIsFree());
  e2e::TestDatabase database;
  NotifySocket notify;
  e2e::Service service(UnderSystemd(database, notify, "400000"));

  std::vector<std::string> before_ready;
  ASSERT_TRUE(notify.WaitFor("READY=1", &before_ready)) << service.Stderr();
  // The listener is open by then.
  e2e::Client client;
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(e2e::AnswersHealth(client));
  EXPECT_NE(service.Stderr().find("listening on :8080"), std::string::npos);

  // The keep-alive every 100 to 200 ms; several in a row show it goes on.
  for (int keep_alive = 0; keep_alive < 5; ++keep_alive) {
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1")) << "keep-alive " << keep_alive;
  }

  service.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  EXPECT_EQ(service.WaitForExit(), -SIGTERM);
}

TEST(SystemdNotify, WithoutWatchdogSecNoKeepAlives) {
  ASSERT_TRUE(e2e::PortIsFree());
  e2e::TestDatabase database;
  NotifySocket notify;
  e2e::Service service(UnderSystemd(database, notify, std::nullopt));
  std::vector<std::string> before_stopping;
  ASSERT_TRUE(notify.WaitFor("READY=1")) << service.Stderr();
  // A second of serving, then the drain: nothing but the status in between.
  e2e::Client client;
  for (int request = 0; request < 10; ++request) {
    EXPECT_TRUE(e2e::AnswersHealth(client));
    std::this_thread::sleep_for(100ms);
  }
  service.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", &before_stopping));
  for (const std::string& message : before_stopping) {
    EXPECT_FALSE(NotifySocket::HasLine(message, "WATCHDOG=1")) << message;
  }
  EXPECT_EQ(service.WaitForExit(), -SIGTERM);
}

// A child running `argv` as the user nobody, its output discarded.
pid_t StartAsNobody(std::vector<std::string> argv, std::vector<std::string> env) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return -1;
  std::vector<char*> args, envp;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir("/") != 0 ||
        setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      _exit(127);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Whether a process of the user nobody can read /proc/<pid>/environ.
bool NobodyCanReadEnvironment(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  pid_t reader = StartAsNobody({"/bin/sh", "-c", "exec cat " + path + " >/dev/null"}, {});
  int status = 0;
  waitpid(reader, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void End(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A copy of the service's binary in a directory of the test's own that every user may enter: the
// build may lie where only root can reach it, as a clone under /root does.
class ReachableBinary {
 public:
  ReachableBinary() {
    std::string pattern = (std::filesystem::temp_directory_path() / "authsvc-bin.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::filesystem::permissions(
        dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
    std::filesystem::copy_file(AUTHSVC_BINARY, dir_ + "/authsvc");
  }
  ~ReachableBinary() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string path() const { return dir_ + "/authsvc"; }

 private:
  std::string dir_;
};

TEST(NotDumpable, AnotherProcessOfTheSameUserCannotReadTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another user";
  // A database that accepts and never answers keeps the service in its start, past the point
  // where it made itself non-dumpable.
  e2e::MuteServer silent;
  const std::string url = silent.Url("?connect_timeout=30");

  ReachableBinary binary;
  pid_t service = StartAsNobody({binary.path()}, {"DATABASE_URL=" + url, "JWT_KEY=secret"});
  pid_t control = StartAsNobody({"/bin/sleep", "30"}, {"JWT_KEY=secret"});
  ASSERT_GT(service, 0);
  ASSERT_GT(control, 0);
  // Once the service dials the database, it has passed the start of main.
  ASSERT_TRUE(e2e::Eventually([&] { return silent.Connected(); }, 30s))
      << "the service never dialled its database";

  EXPECT_TRUE(NobodyCanReadEnvironment(control)) << "the check itself does not work";
  EXPECT_FALSE(NobodyCanReadEnvironment(service));
  End(service);
  End(control);
}

}  // namespace
