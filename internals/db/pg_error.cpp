/*
 * Rebuilds libpq's failure texts as compact messages. Where a result carries the server's fields,
 * these are used directly; otherwise the code splits the message into lines and matches libpq's
 * English wording. Connection failures take one of two routes: SettingsReason answers when no line
 * names an address or a failed lookup, and ConnectFailure gathers causes line by line through
 * Attempt and Cause. Nothing is kept between calls, and the helpers' views point into the caller's
 * text, which must outlive them.
 */
#include "internals/db/pg_error.hpp"

#include <vector>

namespace db::detail {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::string_view kAtServer = "connection to server at \"";
constexpr std::string_view kOnSocket = "connection to server on socket \"";
constexpr std::string_view kUnresolved = "could not translate host name ";

// A null result and a field that the result lacks both become an empty view, so callers compare
// without null checks. The view points into the result and is valid until that is cleared.
std::string_view Field(const PGresult* result, int code) {
  const char* value = result ? PQresultErrorField(result, code) : nullptr;
  return value ? value : "";
}

// Inner blank lines are kept, but a final newline adds no empty line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Skips lines that are blank once trailing spaces and carriage returns are cut; leading whitespace
// stays.
std::string_view FirstLine(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) return line;
  }
  return "";
}

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

// "LABEL:  text", the layout of the extra lines that libpq adds to a server's error.
bool IsLabelled(std::string_view line) {
  size_t colon = line.find(":  ");
  if (colon == npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsUpper(line[i])) return false;
  }
  return true;
}

// A server's error as libpq writes it in verbose mode, "FATAL:  28P01: message", rewritten as
// "FATAL: message (SQLSTATE 28P01)"; nothing when `text` is not one.
std::optional<std::string> VerboseServerError(std::string_view text) {
  size_t colon = text.find(":  ");
  if (colon == npos || colon == 0 || !IsLabelled(text)) return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  // Five characters of code plus ": " make seven, so a shorter rest cannot match, and the substr
  // calls below stay in range.
  if (rest.size() < 7 || rest.substr(5, 2) != ": ") return std::nullopt;
  for (char c : rest.substr(0, 5)) {
    if (!IsUpper(c) && !(c >= '0' && c <= '9')) return std::nullopt;
  }
  return std::string(text.substr(0, colon)) + ": " + std::string(rest.substr(7)) + " (SQLSTATE " +
         std::string(rest.substr(0, 5)) + ")";
}

std::string Cause(std::string_view failure) {
  if (auto server = VerboseServerError(failure)) return "server error: " + *server;
  return "dial error: " + std::string(failure);
}

std::string HostPort(std::string_view address, std::string_view port) {
  std::string out;
  // A colon in the address means IPv6, which needs brackets to keep the port apart: "::1" and
  // "5432" give "[::1]:5432".
  if (address.find(':') != npos) {
    out.append("[").append(address).append("]");
  } else {
    out.append(address);
  }
  return out.append(":").append(port);
}

// One line of libpq's report of an attempt, as "address (host): cause".
std::optional<std::string> Attempt(std::string_view line) {
  constexpr std::string_view kFailed = " failed: ";
  size_t failed = line.find(kFailed);
  if (failed == npos) return std::nullopt;
  std::string_view failure = line.substr(failed + kFailed.size());
  std::string_view where = line.substr(0, failed);
  if (where.starts_with(kOnSocket)) {
    std::string_view path = where.substr(kOnSocket.size());
    if (!path.ends_with('"')) return std::nullopt;
    path.remove_suffix(1);
    // The directory stands in for the host: "/tmp/.s.PGSQL.5432" is shown as "/tmp/.s.PGSQL.5432
    // (/tmp)".
    size_t slash = path.rfind('/');
    std::string_view directory = slash == npos ? path : path.substr(0, slash);
    return std::string(path) + " (" + std::string(directory) + "): " + Cause(failure);
  }
  if (!where.starts_with(kAtServer)) return std::nullopt;
  where.remove_prefix(kAtServer.size());
  // Searched from the end, because the port is the last thing libpq writes before " failed: ".
  size_t port_at = where.rfind(", port ");
  if (port_at == npos) return std::nullopt;
  std::string_view port = where.substr(port_at + 7);
  std::string_view host = where.substr(0, port_at);
  std::string_view address;
  if (host.ends_with(')')) {
    size_t open = host.rfind("\" (");
    if (open == npos) return std::nullopt;
    address = host.substr(open + 3, host.size() - open - 4);
    host = host.substr(0, open);
  } else {
    if (!host.ends_with('"')) return std::nullopt;
    host.remove_suffix(1);
    address = host;
  }
  return HostPort(address, port) + " (" + std::string(host) + "): " + Cause(failure);
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != npos;
}

}  // namespace

std::string ServerError(const PGresult* result) {
  return std::string(Field(result, PG_DIAG_SEVERITY)) + ": " +
         std::string(Field(result, PG_DIAG_MESSAGE_PRIMARY)) + " (SQLSTATE " +
         std::string(Field(result, PG_DIAG_SQLSTATE)) + ")";
}

std::string SqlState(const PGresult* result) {
  return std::string(Field(result, PG_DIAG_SQLSTATE));
}

std::string StatementError(const PGconn* conn, const PGresult* result) {
  // A result without a SQLSTATE was made by libpq itself, or there is none; the connection's
  // message is then the better source.
  if (!Field(result, PG_DIAG_SQLSTATE).empty()) return ServerError(result);
  // When the server ends the session right after its error, libpq returns its own "server closed
  // the connection" result; the server's error is still the first line of the connection's message.
  if (auto server = VerboseServerError(FirstLine(PQerrorMessage(conn)))) return *server;
  std::string_view message = result ? PQresultErrorMessage(result) : "";
  // The result's own message comes first; the connection's replaces it when it is missing or
  // blank.
  if (FirstLine(message).empty()) message = PQerrorMessage(conn);
  std::string_view line = FirstLine(message);
  return line.empty() ? "driver: bad connection" : std::string(line);
}

bool EndsSession(const PGresult* result) {
  // The nonlocalized field is compared because the server may translate the ordinary severity into
  // its message language. A null result yields an empty severity and so false.
  std::string_view severity = Field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity == "FATAL" || severity == "PANIC";
}

std::optional<SettingsFailure> SettingsReason(std::string_view libpq_message) {
  for (std::string_view line : Lines(libpq_message)) {
    // One such line is enough to show that libpq got past the settings to a host or socket.
    if (line.starts_with(kAtServer) || line.starts_with(kOnSocket) ||
        line.starts_with(kUnresolved)) {
      return std::nullopt;
    }
  }
  std::string_view message = FirstLine(libpq_message);
  constexpr std::string_view kTargetSessionAttrs = "invalid target_session_attrs value: \"";
  // The prefix itself ends with a quote, so the size test makes sure that the final quote is a
  // second one; without it, removing the suffix from an empty value would be undefined.
  if (message.starts_with(kTargetSessionAttrs) && message.size() > kTargetSessionAttrs.size() &&
      message.ends_with('"')) {
    std::string_view value = message.substr(kTargetSessionAttrs.size());
    value.remove_suffix(1);
    return SettingsFailure{"unknown target_session_attrs value: " + std::string(value), ""};
  }
  std::string reason;
  // The first match wins, so a message that mentions both a port option and "service" is reported
  // as a port problem. With no match the reason stays empty and libpq's message alone is returned.
  if (Contains(message, "connection option \"port\"") || message.starts_with("invalid port") ||
      Contains(message, "port numbers to")) {
    reason = "invalid port";
  } else if (Contains(message, "connect_timeout")) {
    reason = "invalid connect_timeout";
  } else if (Contains(message, "service")) {
    reason = "failed to read service";
  } else if (Contains(message, "ssl") || Contains(message, "SSL")) {
    reason = "failed to configure TLS";
  }
  return SettingsFailure{reason, std::string(message)};
}

std::string ConnectFailure(std::string_view user, std::string_view database,
                           std::string_view libpq_message) {
  std::vector<std::string> causes;
  // True while the latest cause is an address or lookup failure. Tab-indented and labelled lines
  // are dropped only then; elsewhere they become causes of their own, so an unfamiliar message is
  // not lost.
  bool in_attempt = false;
  for (std::string_view line : Lines(libpq_message)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto attempt = Attempt(line)) {
      causes.push_back(*attempt);
      in_attempt = true;
    } else if (line.starts_with(kUnresolved)) {
      causes.push_back("hostname resolving error: " + std::string(line));
      in_attempt = true;
    } else if (in_attempt && (line.front() == '\t' || IsLabelled(line))) {
      continue;  // hints and details of the attempt above
    } else {
      causes.emplace_back(line);
      in_attempt = false;
    }
  }
  std::string text = "failed to connect to `user=" + std::string(user) +
                     " database=" + std::string(database) + "`:";
  if (causes.empty()) return text + " " + std::string(FirstLine(libpq_message));
  // A single cause stays on the heading's line; several get a tab-indented line each.
  if (causes.size() == 1) return text + " " + causes.front();
  for (const std::string& cause : causes) text += "\n\t" + cause;
  return text;
}

}  // namespace db::detail
