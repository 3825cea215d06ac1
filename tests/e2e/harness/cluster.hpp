#pragma once

#include <string>
#include <string_view>

namespace e2e {

// A PostgreSQL cluster of one test's own (scripts/pg.sh in a temporary directory), which the test
// may stop and start again; removed when the test ends. The shared cluster stays untouched.
class PrivateCluster {
 public:
  PrivateCluster();   // initialises and starts it; url() is empty when that failed
  ~PrivateCluster();  // stops it and removes its directory
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // The URL of its database "postgres", the same across restarts.
  const std::string& url() const { return url_; }

  // pg_ctl's shutdown modes: "smart", "fast" or "immediate" (a crash: no clean shutdown).
  bool Stop(std::string_view mode);
  // Starts it again on its data directory; false when it did not start or the URL changed.
  bool Start();

 private:
  std::string dir_;
  std::string url_;
};

}  // namespace e2e
