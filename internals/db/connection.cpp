#include "internals/db/connection.hpp"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "internals/db/inline_arguments.hpp"
#include "internals/db/pg_error.hpp"

namespace db::detail {

std::int64_t Rows::Affected() const {
  std::string_view text = PQcmdTuples(result_.get());
  std::int64_t count = 0;
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

std::string_view Rows::Value(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

// The arguments as libpq takes them. Texts go in binary form, which for text is the bytes
// themselves: nothing is cut at a NUL byte, and the server judges the bytes it gets.
struct Connection::Parameters {
  explicit Parameters(std::span<const Arg> args) {
    for (const Arg& arg : args) {
      values.push_back(arg.value.c_str());
      lengths.push_back(static_cast<int>(arg.value.size()));
      formats.push_back(arg.kind == Arg::Kind::Integer ? 0 : 1);
    }
  }
  int count() const { return static_cast<int>(values.size()); }

  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

Connection::Connection(PGconn* conn, std::size_t statement_cache_capacity, QueryExecMode mode)
    : conn_(conn), cache_(statement_cache_capacity), mode_(mode) {
  // libpq would print notices on standard error; the server's last words before it closes the
  // session also arrive this way.
  PQsetNoticeReceiver(conn_, &Connection::OnNotice, this);
}

Connection::~Connection() {
  PQfinish(conn_);
}

void Connection::OnNotice(void* self, const PGresult* notice) {
  if (EndsSession(notice)) static_cast<Connection*>(self)->ended_by_server_ = true;
}

errors::Result<Rows> Connection::Finish(PGresult* result) {
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    return Rows(result);
  }
  std::string text = StatementError(conn_, result);
  if (EndsSession(result)) ended_by_server_ = true;
  PQclear(result);
  return errors::Fail(std::move(text));
}

errors::Result<Rows> Connection::Exec(const std::string& sql) {
  return Finish(PQexec(conn_, sql.c_str()));
}

errors::Result<Rows> Connection::Query(const std::string& sql, std::span<const Arg> args) {
  switch (mode_) {
    case QueryExecMode::CacheStatement:
      if (cache_.capacity() > 0) return Prepared(sql, Parameters(args));
      return Unnamed(sql, Parameters(args));
    case QueryExecMode::CacheDescribe:
    case QueryExecMode::DescribeExec:
    case QueryExecMode::Exec:
      return Unnamed(sql, Parameters(args));
    case QueryExecMode::SimpleProtocol:
      return Simple(sql, args);
  }
  return errors::Fail("unknown query mode");
}

errors::Result<Rows> Connection::Unnamed(const std::string& sql, const Parameters& params) {
  return Finish(PQexecParams(conn_, sql.c_str(), params.count(), nullptr, params.values.data(),
                             params.lengths.data(), params.formats.data(), 0));
}

errors::Result<Rows> Connection::Prepared(const std::string& sql, const Parameters& params) {
  std::optional<std::string> name = cache_.Find(sql);
  if (!name) {
    if (std::optional<std::string> victim = cache_.Victim()) {
      if (auto dropped = Exec("DEALLOCATE " + *victim); !dropped) return dropped;
      cache_.DropVictim();
    }
    std::string fresh = StatementName(sql);
    if (auto prepared = Finish(PQprepare(conn_, fresh.c_str(), sql.c_str(), 0, nullptr));
        !prepared) {
      return prepared;
    }
    cache_.Add(sql, fresh);
    name = std::move(fresh);
  }
  return Finish(PQexecPrepared(conn_, name->c_str(), params.count(), params.values.data(),
                               params.lengths.data(), params.formats.data(), 0));
}

errors::Result<Rows> Connection::Simple(const std::string& sql, std::span<const Arg> args) {
  auto text = InlineArguments(conn_, sql, args);
  if (!text) return std::unexpected(std::move(text.error()));
  return Exec(*text);
}

bool Connection::Broken() const {
  return ended_by_server_ || PQstatus(conn_) == CONNECTION_BAD;
}

bool Connection::StillOpen() {
  // A few rounds: the server's error message and the end of the stream may arrive apart.
  for (int round = 0; round < 4 && !Broken(); ++round) {
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    int ready = ::poll(&socket, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) return true;
    if (!PQconsumeInput(conn_)) return false;
    PQisBusy(conn_);  // handles what arrived; an error while idle reaches OnNotice
  }
  return !Broken();
}

bool Connection::Reusable() const {
  return !Broken() && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

}  // namespace db::detail
