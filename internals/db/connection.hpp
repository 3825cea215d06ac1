#pragma once

// One libpq connection: simple queries, and parameterised statements sent the way the query mode
// says (prepared once and cached, unnamed, or with the arguments written in). While a request's
// budget is bound to it, no statement is sent past the budget, and one that is still running when
// the budget runs out is given up: cancelled on the server, and the connection is not used again.

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internals/db/arg.hpp"
#include "internals/db/budget.hpp"
#include "internals/db/conninfo.hpp"
#include "internals/db/counters.hpp"
#include "internals/db/statement_cache.hpp"
#include "internals/errors/error.hpp"

namespace db::detail {

// The result of a statement that succeeded.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result, PQclear) {}

  int Count() const { return PQntuples(result_.get()); }
  // Rows the command reports as affected; 0 when it reports none.
  std::int64_t Affected() const;
  int Columns() const { return PQnfields(result_.get()); }
  std::string_view Name(int column) const { return PQfname(result_.get(), column); }
  bool IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column); }
  std::string_view Value(int row, int column) const;

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

// Why a connection could not be opened; `bad_settings` when the settings are to blame rather than
// the servers tried.
struct DialError {
  std::string text;
  bool bad_settings;
};

class Connection {
 public:
  // Opens a connection the way libpq does (every host in turn, TLS as sslmode says).
  // With a budget, the attempt ends when the budget runs out.
  // Statements it gives up are counted in `counters`, which outlives it.
  static std::expected<std::unique_ptr<Connection>, DialError> Dial(const Settings& settings,
                                                                    StatementCounters& counters,
                                                                    const Budget* budget = nullptr);

  Connection(PGconn* conn, std::size_t statement_cache_capacity, QueryExecMode mode,
             StatementCounters& counters);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without parameters, as a simple query.
  errors::Result<Rows> Exec(const std::string& sql);
  // A statement with parameters: as a named prepared statement (prepared on first use) in the
  // cache_statement mode with a cache, as the unnamed statement in the other extended-protocol
  // modes, as a simple query with literals in simple_protocol.
  errors::Result<Rows> Query(const std::string& sql, std::span<const Arg> args);

  // True once the connection cannot be used any more (closed by the server or the network).
  bool Broken() const;
  // For a connection that lay idle: takes in what the server sent meanwhile and tells whether the
  // connection is still open. Sends nothing.
  bool StillOpen();
  // Open and outside any transaction: fit to be used again.
  bool Reusable() const;

  // The budget of the request that holds the connection now; nullptr: statements wait as long as
  // they take.
  void Bind(Budget* budget) { budget_ = budget; }

 private:
  struct Parameters;

  static void OnNotice(void* self, const PGresult* notice);
  // Refuses to send when the budget has run out; otherwise marks it as spent on a statement.
  errors::Result<void> MaySend();
  // The answer to the statement just sent (`sent` is what the libpq call returned): the first
  // error, else the last result.
  errors::Result<Rows> Answer(bool sent);
  // Waits until libpq holds the next result; false when the budget ran out first.
  bool AwaitResult();
  // The statement under way is abandoned: the server is asked to cancel it, and the connection
  // counts as broken from now on, so that it is closed rather than used again.
  errors::Result<Rows> GiveUp();
  errors::Result<Rows> Finish(PGresult* result);
  errors::Result<Rows> Unnamed(const std::string& sql, const Parameters& params);
  errors::Result<Rows> Prepared(const std::string& sql, const Parameters& params);
  errors::Result<Rows> Simple(const std::string& sql, std::span<const Arg> args);

  PGconn* conn_;
  StatementCache cache_;
  QueryExecMode mode_;
  bool ended_by_server_ = false;
  bool given_up_ = false;
  Budget* budget_ = nullptr;
  StatementCounters& counters_;
};

}  // namespace db::detail
