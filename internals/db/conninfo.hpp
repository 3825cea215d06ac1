#pragma once

// Reading DATABASE_URL. libpq parses both formats and merges the PG* variables, the service file
// and its defaults; this only takes out what libpq does not know: the client's own tuning keywords,
// and keywords that go to the server as run-time parameters. It also supplies the default host,
// which for libpq would be a Unix socket.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internals/errors/error.hpp"

namespace db::detail {

// How statements with parameters reach the server (default_query_exec_mode).
enum class QueryExecMode {
  // Named prepared statements, cached per connection.
  CacheStatement,
  // The extended protocol with the unnamed statement only, so that nothing outlives the
  // transaction: what a pooler that hands out server connections per transaction needs.
  CacheDescribe,
  DescribeExec,
  Exec,
  // The arguments written into the text as literals, sent as a simple query.
  SimpleProtocol,
};

struct Settings {
  std::string conninfo;  // for libpq: the string without the keywords taken out
  std::string options;   // replaces libpq's "options" when not empty: run-time parameters added
  // Given to libpq as "host" when not empty: the host when no other source names one, so that the
  // connection goes over TCP rather than to libpq's Unix-socket default.
  std::string default_host;
  // Keywords given to libpq because no source sets them: the time limits on connecting and on a
  // server that stops answering.
  std::vector<std::pair<std::string, std::string>> fallbacks;
  std::size_t statement_cache_capacity = 512;
  QueryExecMode query_exec_mode = QueryExecMode::CacheStatement;
  std::string original;              // the string as given
  std::string hidden;                // the string as it may be shown, password hidden
  std::vector<std::string> secrets;  // password values that no message may show
  bool uri = false;                  // the string is a URI rather than keyword/value settings

  // "cannot parse `…`: reason (underlying)", or without the parenthesis when there is no
  // underlying.
  std::string ParseError(std::string_view reason, std::string_view underlying = {}) const;
  // `text` with the connection string and every password in it hidden.
  std::string Scrub(std::string_view text) const;
};

// `database_timeout` is how long an unacknowledged request may stay unanswered before the
// connection is given up (tcp_user_timeout), where no source sets one.
errors::Result<Settings> ParseConnString(
    std::string_view conn, std::chrono::milliseconds database_timeout = std::chrono::seconds(10));

}  // namespace db::detail
