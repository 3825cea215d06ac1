#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

struct ServiceOptions {
  // Command-line arguments after the program name.
  std::vector<std::string> arguments;
  // Variables set (a value) or removed (nullopt) on top of the test's own environment, from which
  // the service's own variables (DATABASE_URL, JWT_KEY, JWT_KEY_FILE, CREDENTIALS_DIRECTORY,
  // APP_ENV, PG*) are removed first.
  std::map<std::string, std::optional<std::string>> env;
  // Working directory; empty: a fresh empty directory (so no stray .env is read).
  std::string working_dir;
  // Wait until the service has written "listening on :8080" (or has ended).
  bool wait_until_listening = true;
  // When set, the soft and hard limit on open descriptors the service starts with.
  std::optional<unsigned> max_open_files;
  // When set, the network namespace the service runs in, as a path (/run/netns/NAME).
  std::string network_namespace;
  // When set, the only CPUs the service may run on (its affinity mask).
  std::vector<int> cpus;
};

// Start options with these variables set (a value) or removed (nullopt).
inline ServiceOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
  ServiceOptions options;
  options.env = std::move(env);
  return options;
}

// The built service binary running as a child process, its output captured in files.
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& working_dir() const { return working_dir_; }
  pid_t pid() const { return pid_; }

  // Waits until stderr contains `text`; false on timeout or when the process ended first.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // Waits for the process to end; its exit status, or nullopt on timeout (or a signal: -signo).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 10s);
  void Signal(int signal);
  bool running();

 private:
  std::string working_dir_;
  std::string output_dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Fails the calling test when something listens on port 8080 already.
bool PortIsFree(int port = 8080);

// Start-up records on stderr: each line with its "YYYY/MM/DD HH:MM:SS " prefix checked and removed.
// A line without that prefix is returned as "<no timestamp> " + line.
std::vector<std::string> Records(std::string_view stderr_text);

}  // namespace e2e
