/*
 * Starts the service as a child process and observes it through its exit status and two output
 * files. The constructor prepares environment and arguments, then forks; the child redirects its
 * output, applies the requested limits and replaces itself with the binary. Later calls reread the
 * files or go through running(), which reaps the child and stores its status in exit_status_. The
 * destructor kills a child that still runs and removes the output directory.
 */
#include "tests/e2e/harness/service.hpp"

#include "tests/e2e/harness/mute_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {
namespace {

std::string MakeTempDir(const char* pattern) {
  std::string path = (std::filesystem::temp_directory_path() / pattern).string();
  // mkdtemp replaces the trailing XXXXXX in path's own buffer, so path then names the new
  // directory.
  if (mkdtemp(path.data()) == nullptr) std::abort();
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsServiceVariable(std::string_view name) {
  return name == "DATABASE_URL" || name == "JWT_KEY" || name == "JWT_KEY_FILE" ||
         name == "CREDENTIALS_DIRECTORY" || name == "APP_ENV" || name.starts_with("PG");
}

std::vector<std::string> ChildEnvironment(const ServiceOptions& options) {
  // Keyed by name, so an option replaces an inherited value and each name reaches the child once.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    std::string name(text.substr(0, eq));
    if (eq == std::string_view::npos || IsServiceVariable(name)) continue;
    env[name] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The service's binary: this build's own, unless AUTHSVC_TEST_BINARY names another build of it
// (the ThreadSanitizer pass runs these tests against its own binary).
std::string ServiceBinary() {
  const char* other = std::getenv("AUTHSVC_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : AUTHSVC_BINARY;
}

}  // namespace

Service::Service(ServiceOptions options) {
  output_dir_ = MakeTempDir("authsvc-e2e-out.XXXXXX");
  working_dir_ =
      options.working_dir.empty() ? MakeTempDir("authsvc-e2e-cwd.XXXXXX") : options.working_dir;
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> envp;
  // These pointers refer to the strings in env, which must stay alive and unchanged until execve.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = ServiceBinary();
  std::vector<char*> argv{binary.data()};
  for (std::string& argument : options.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string out_path = output_dir_ + "/stdout";
  std::string err_path = output_dir_ + "/stderr";

  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(working_dir_.c_str()) != 0) {
      _exit(127);
    }
    if (!options.network_namespace.empty()) {
      int ns = open(options.network_namespace.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(127);
    }
    if (options.max_open_files) {
      rlimit limit{*options.max_open_files, *options.max_open_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    if (!options.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : options.cpus) CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(127);
    }
    // Runs after chdir, so a relative binary path is resolved against the service's working
    // directory. It returns only on failure; _exit then skips the exit handlers and stdio buffers
    // copied from the test process.
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The result is dropped, so the constructor also returns when the child has ended or the 10 s
  // have passed.
  if (options.wait_until_listening) WaitForStderr("listening on :8080");
}

Service::~Service() {
  if (running()) {
    kill(pid_, SIGKILL);
    // Waiting reaps the killed child, so that it leaves no zombie and has stopped writing before
    // its files are removed.
    WaitForExit(10s);
  }
  std::error_code ignored;
  std::filesystem::remove_all(output_dir_, ignored);
}

std::string Service::Stdout() const {
  return ReadFile(output_dir_ + "/stdout");
}
std::string Service::Stderr() const {
  return ReadFile(output_dir_ + "/stderr");
}

bool Service::running() {
  if (exit_status_) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  // A child can be reaped only once, so the result is kept for later calls. Exit code 3 is stored
  // as 3, an end by SIGKILL as -9.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return false;
}

bool Service::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    // The text may have arrived between the read above and the end of the process, so the output
    // is read once more.
    if (!running()) return Stderr().find(text) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<int> Service::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exit_status_;
}

void Service::Signal(int signal) {
  // running() comes first because the number of a reaped child may already belong to another
  // process.
  if (running()) kill(pid_, signal);
}

bool PortIsFree(int port) {
  return ConnectionRefused(port);
}

std::vector<std::string> Records(std::string_view stderr_text) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> records;
  size_t start = 0;
  while (start < stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string line(stderr_text.substr(start, end - start));
    std::smatch match;
    // For "2026/12/16 07:00:00 ready" the match is 20 characters long and the record is "ready".
    if (std::regex_search(line, match, kStamp)) {
      records.push_back(line.substr(match.length()));
    } else {
      records.push_back("<no timestamp> " + line);
    }
    // Steps past the newline. Text that ends in one adds no empty last record, while an empty line
    // in between still gives a record.
    start = end + 1;
  }
  return records;
}

}  // namespace e2e
