/*
 * Starts a program with fork and execve, sends its output to a file and learns of its end by
 * polling waitpid. status_ is set once, when the child is reaped, and running() and Stop() answer
 * from it afterwards.
 */
#include "tests/deploy/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace deploy {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::string output_path)
    : output_path_(std::move(output_path)) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t eq = text.find('=');
    // try_emplace keeps an existing entry, so the caller's value wins over the inherited one.
    if (eq != std::string::npos) env.try_emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers refer into entries, which must not grow from here on.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // A helper must not outlive a test that crashed or was killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; Stop() then reports 127.
    _exit(127);
  }
}

Process::~Process() {
  // Tests whether Stop() returned a status, not its value, so an exit with 0 counts as ended.
  if (running() && !Stop(SIGTERM)) Stop(SIGKILL);
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  // Reaping frees the pid for reuse, hence the early return above once status_ is set. Exit code 3
  // is stored as 3, death by SIGKILL as -9.
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return false;
}

std::string Process::Output() const {
  std::ifstream in(output_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<int> Process::Stop(int signal, std::chrono::milliseconds timeout) {
  if (running()) kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

}  // namespace deploy
