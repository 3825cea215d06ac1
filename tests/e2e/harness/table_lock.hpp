#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace e2e {

// Holds a lock on the table "users" from a session of its own until released (or destroyed), so
// that the service's statements on the table wait.
class TableLock {
 public:
  // `mode` as LOCK TABLE takes it: "ACCESS EXCLUSIVE" stops every statement, "SHARE" inserts only.
  explicit TableLock(const std::string& url, const std::string& mode = "ACCESS EXCLUSIVE");
  bool locked() const { return locked_; }
  bool Release();

 private:
  bool Exec(const std::string& sql);

  std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
  bool locked_ = false;
};

}  // namespace e2e
