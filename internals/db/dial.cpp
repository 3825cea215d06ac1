// Opening a connection: libpq's non-blocking start, so that the server's errors come with their
// SQLSTATE (verbose messages) and connect_timeout bounds every address tried.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internals/db/connection.hpp"
#include "internals/db/pg_error.hpp"
#include "internals/db/socket_wait.hpp"

namespace db::detail {
namespace {

const char* OrEmpty(const char* text) {
  return text ? text : "";
}

// connect_timeout as libpq reads it: whole seconds, none when 0 or less, at least 2 otherwise.
std::expected<std::optional<std::chrono::seconds>, std::string> ConnectTimeout(PGconn* conn) {
  std::string value;
  PQconninfoOption* options = PQconninfo(conn);
  for (auto* option = options; option && option->keyword; ++option) {
    if (std::string_view(option->keyword) == "connect_timeout" && option->val) value = option->val;
  }
  PQconninfoFree(options);
  if (value.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long seconds = std::strtol(value.c_str(), &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (errno != 0 || end == value.c_str() || *end != '\0' || seconds > INT32_MAX ||
      seconds < INT32_MIN) {
    return std::unexpected("invalid integer value \"" + value +
                           "\" for connection option \"connect_timeout\"");
  }
  if (seconds <= 0) return std::nullopt;
  return std::chrono::seconds(std::max(seconds, 2L));
}

// Which address libpq is trying.
std::string AttemptOf(PGconn* conn) {
  return std::string(OrEmpty(PQhost(conn))) + '\n' + OrEmpty(PQhostaddr(conn)) + '\n' +
         OrEmpty(PQport(conn));
}

}  // namespace

std::expected<std::unique_ptr<Connection>, DialError> Connection::Dial(const Settings& settings,
                                                                       StatementCounters& counters,
                                                                       const Budget* budget) {
  std::vector<const char*> keywords{"dbname"};
  std::vector<const char*> values{settings.conninfo.c_str()};
  if (!settings.options.empty()) {
    keywords.push_back("options");
    values.push_back(settings.options.c_str());
  }
  if (!settings.default_host.empty()) {
    keywords.push_back("host");
    values.push_back(settings.default_host.c_str());
  }
  for (const auto& [keyword, value] : settings.fallbacks) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 1);
  if (conn == nullptr) return std::unexpected(DialError{"out of memory", false});
  auto connection = std::make_unique<Connection>(conn, settings.statement_cache_capacity,
                                                 settings.query_exec_mode, counters);
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);

  auto timeout = ConnectTimeout(conn);
  if (!timeout) {
    return std::unexpected(
        DialError{settings.ParseError("invalid connect_timeout", timeout.error()), true});
  }
  PostgresPollingStatusType state =
      PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  std::string attempt;
  std::optional<Clock::time_point> deadline;
  SocketWait waited = SocketWait::kReady;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (std::string now_trying = AttemptOf(conn); now_trying != attempt) {
      attempt = std::move(now_trying);
      if (*timeout) deadline = Clock::now() + **timeout;
    }
    waited = WaitForSocket(PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                           deadline, budget);
    if (waited != SocketWait::kReady) break;
    state = PQconnectPoll(conn);
  }
  // Verbose messages stay on: they carry the SQLSTATE of an error that ends the session.
  if (state == PGRES_POLLING_OK) return connection;

  if (waited == SocketWait::kOver) return std::unexpected(DialError{budget->Reason(), false});
  std::string message = PQerrorMessage(conn);
  if (waited != SocketWait::kTimedOut) {
    if (auto failure = SettingsReason(message)) {
      std::string reason = failure->reason;
      if (reason.empty())
        reason = settings.uri ? "failed to parse as URL" : "failed to parse as keyword/value";
      return std::unexpected(DialError{settings.ParseError(reason, failure->underlying), true});
    }
  } else {
    // libpq has already written the start of the line for this address.
    message += "timeout expired\n";
  }
  return std::unexpected(DialError{
      settings.Scrub(ConnectFailure(OrEmpty(PQuser(conn)), OrEmpty(PQdb(conn)), message)), false});
}

}  // namespace db::detail
