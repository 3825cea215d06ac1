/*
 * Runs a throwaway PostgreSQL cluster by calling a shell script. The constructor makes a temporary
 * directory, starts the cluster there and keeps the URL that the script prints; Stop() and Start()
 * reuse the same directory and settings. An empty dir_ means that there is nothing to clean up.
 */
#include "tests/e2e/harness/cluster.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

namespace e2e {
namespace {

std::string Quoted(std::string_view text) {
  // Inside single quotes the shell takes all but the quote literally, so a quote closes the
  // string, is added escaped and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs scripts/pg.sh with `arguments`; its standard output without the last line feed, or nothing
// when it failed.
std::optional<std::string> PgScript(std::string_view arguments) {
  std::string command =
      Quoted(std::string(AUTHSVC_SOURCE_DIR) + "/scripts/pg.sh") + " " + std::string(arguments);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[256];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int status = pclose(pipe);
  if (status != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

PrivateCluster::PrivateCluster(std::vector<std::string> settings) {
  for (const std::string& setting : settings) settings_ += " -c " + Quoted(setting);
  std::string pattern = (std::filesystem::temp_directory_path() / "authsvc-pg.XXXXXX").string();
  // mkdtemp() replaces the X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a directory for a private cluster";
    return;
  }
  // Set before the start, so that the destructor also cleans up after a failed one.
  dir_ = pattern;
  auto url = PgScript("start " + Quoted(dir_) + settings_);
  if (!url) {
    ADD_FAILURE() << "the private cluster did not start (scripts/pg.sh start " << dir_ << ")";
    return;
  }
  url_ = *url;
}

PrivateCluster::~PrivateCluster() {
  if (dir_.empty()) return;
  // The data is deleted next, so a clean shutdown would be wasted time.
  PgScript("stop " + Quoted(dir_) + " immediate");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool PrivateCluster::Stop(std::string_view mode) {
  return PgScript("stop " + Quoted(dir_) + " " + std::string(mode)).has_value();
}

bool PrivateCluster::Start() {
  auto url = PgScript("start " + Quoted(dir_) + settings_);
  return url && *url == url_;
}

}  // namespace e2e
