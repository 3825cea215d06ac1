#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// A PostgreSQL cluster of one test's own (scripts/pg.sh in a temporary directory), which the test
// may stop and start again; removed when the test ends. The shared cluster stays untouched.
class PrivateCluster {
 public:
  // Initialises and starts it, with server settings ("name=value") added to scripts/pg.sh's; url()
  // is empty when that failed.
  explicit PrivateCluster(std::vector<std::string> settings = {});
  ~PrivateCluster();  // stops it and removes its directory
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // The URL of its database "postgres", the same across restarts.
  const std::string& url() const { return url_; }
  // Its directory: data/ (configuration files included) and server.log.
  const std::string& dir() const { return dir_; }

  // pg_ctl's shutdown modes: "smart", "fast" or "immediate" (a crash: no clean shutdown).
  bool Stop(std::string_view mode);
  // Starts it again on its data directory; false when it did not start or the URL changed.
  bool Start();

 private:
  std::string dir_;
  std::string url_;
  std::string settings_;  // as scripts/pg.sh takes them: " -c 'name=value'" each
};

}  // namespace e2e
