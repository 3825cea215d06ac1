// Opening a connection: libpq's non-blocking start, so that the server's errors come with their
// SQLSTATE (verbose messages) and connect_timeout bounds every address tried. A host that does not
// answer within it hands over to the next one in the list, as libpq's own blocking connect does:
// with several hosts, one cut off from the network must not fail every new connection.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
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

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> items;
  if (list.empty()) return items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    items.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

std::string JoinList(const std::vector<std::string>& items, std::size_t from) {
  std::string list;
  for (std::size_t i = from; i < items.size(); ++i) {
    if (i > from) list += ',';
    list += items[i];
  }
  return list;
}

// The hosts after the one libpq is trying, as "host", "hostaddr" and "port" settings; nothing
// when it is trying the last. libpq tries them in the order listed; the one it is trying is the
// first whose name (or address, where no name is given) and port match.
using HostSettings = std::vector<std::pair<std::string, std::string>>;
std::optional<HostSettings> HostsAfterCurrent(PGconn* conn) {
  std::vector<std::string> names, addresses, ports;
  PQconninfoOption* options = PQconninfo(conn);
  for (auto* option = options; option && option->keyword; ++option) {
    const std::string_view keyword = option->keyword;
    const std::string_view value = OrEmpty(option->val);
    if (keyword == "host") names = SplitList(value);
    if (keyword == "hostaddr") addresses = SplitList(value);
    if (keyword == "port") ports = SplitList(value);
  }
  PQconninfoFree(options);
  const std::size_t count = std::max(names.size(), addresses.size());
  const std::string_view host = OrEmpty(PQhost(conn));
  const std::string_view port = OrEmpty(PQport(conn));
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const bool named = i < names.size() && !names[i].empty();
    const std::string_view listed = named ? names[i] : std::string_view(addresses[i]);
    const bool port_matches = ports.size() != count || ports[i].empty() || ports[i] == port;
    if (listed != host || !port_matches) continue;
    HostSettings rest;
    if (!names.empty()) rest.emplace_back("host", JoinList(names, i + 1));
    if (!addresses.empty()) rest.emplace_back("hostaddr", JoinList(addresses, i + 1));
    if (ports.size() == count) rest.emplace_back("port", JoinList(ports, i + 1));
    return rest;
  }
  return std::nullopt;
}

// Starts connecting with the settings, and `hosts` in place of the listed hosts when given.
PGconn* StartConnecting(const Settings& settings, const HostSettings& hosts) {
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
  // Later settings win over earlier ones, the URL's included.
  for (const auto& [keyword, value] : hosts) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectStartParams(keywords.data(), values.data(), 1);
}

}  // namespace

std::expected<std::unique_ptr<Connection>, DialError> Connection::Dial(const Settings& settings,
                                                                       StatementCounters& counters,
                                                                       const Budget* budget) {
  HostSettings hosts;        // the hosts still to try, once one has not answered in time
  std::string not_answered;  // libpq's lines for the addresses that did not answer in time
  for (;;) {
    PGconn* conn = StartConnecting(settings, hosts);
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
      if (auto rest = HostsAfterCurrent(conn)) {
        not_answered += message;
        hosts = std::move(*rest);
        continue;
      }
    }
    return std::unexpected(
        DialError{settings.Scrub(ConnectFailure(OrEmpty(PQuser(conn)), OrEmpty(PQdb(conn)),
                                                not_answered + message)),
                  false});
  }
}

}  // namespace db::detail
