#include <sys/resource.h>

#include "cmd/envfile.hpp"
#include "internals/http/server.hpp"
#include "internals/log/logger.hpp"
#include "internals/server/router.hpp"

namespace {

// Thousands of connections need more descriptors than the usual soft limit of 1024.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  RaiseOpenFileLimit();
  // Optional: a missing or malformed file changes nothing and is not reported.
  static_cast<void>(envfile::Load());
  auto router = server::New();
  logger::Print("listening on :8080");
  logger::Fatal(http::ListenAndServe(":8080", *router));
}
