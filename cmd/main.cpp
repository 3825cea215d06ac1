#include <sys/resource.h>

#include <csignal>

#include "cmd/envfile.hpp"
#include "internals/auth/route.hpp"
#include "internals/db/postgre.hpp"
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

// After a graceful stop the process ends as the signal would have ended it, so whoever
// supervises it sees the same status as without the grace.
[[noreturn]] void EndBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace

int main() {
  RaiseOpenFileLimit();
  // Optional: a missing or malformed file changes nothing and is not reported.
  static_cast<void>(envfile::Load());

  db::Connect();
  db::Migrate();

  auto router = server::New();
  auth::AuthRoutes(*router);

  logger::Print("listening on :8080");
  http::ServerOptions options;
  options.stop_signals = {SIGTERM, SIGINT};
  http::Server server(*router, options);
  if (auto listening = server.Listen(":8080"); !listening) logger::Fatal(listening.error());
  http::Stopped stopped = server.Serve();
  if (stopped.signal != 0) EndBySignal(stopped.signal);
  logger::Fatal(stopped.failure.value_or(errors::Error{"http: the server stopped serving"}));
}
