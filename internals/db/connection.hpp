#pragma once

// One libpq connection: simple queries, and parameterised statements prepared once and cached.

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internals/db/arg.hpp"
#include "internals/db/conninfo.hpp"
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
  static std::expected<std::unique_ptr<Connection>, DialError> Dial(const Settings& settings);

  Connection(PGconn* conn, std::size_t statement_cache_capacity);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without parameters, as a simple query.
  errors::Result<Rows> Exec(const std::string& sql);
  // A statement with parameters, as a named prepared statement (prepared on first use).
  errors::Result<Rows> Query(const std::string& sql, std::span<const Arg> args);

  // True once the connection cannot be used any more (closed by the server or the network).
  bool Broken() const;
  // For a connection that lay idle: takes in what the server sent meanwhile and tells whether the
  // connection is still open. Sends nothing.
  bool StillOpen();
  // Open and outside any transaction: fit to be used again.
  bool Reusable() const;

 private:
  static void OnNotice(void* self, const PGresult* notice);
  errors::Result<Rows> Finish(PGresult* result);

  PGconn* conn_;
  StatementCache cache_;
  bool ended_by_server_ = false;
};

}  // namespace db::detail
