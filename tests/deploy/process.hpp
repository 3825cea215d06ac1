#pragma once

// A program the deployment test runs beside the service (HAProxy, PgBouncer): its standard output
// and error in one file, and ended with the test, also when the test process dies.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace deploy {

using namespace std::chrono_literals;

class Process {
 public:
  // Starts argv[0] (a path) with the test's environment plus `env`, writing to `output_path`.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          std::string output_path);
  // SIGTERM, and SIGKILL when it has not ended within 10 s.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool running();
  std::string Output() const;
  // Sends `signal` and waits for the end: the exit status, -signo for a signal, nothing on timeout.
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = 10s);

 private:
  std::string output_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace deploy
