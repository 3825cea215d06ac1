/*
 * Runs statements on one libpq connection through its asynchronous calls, so that waiting can stop
 * when the bound budget runs out. Query picks a protocol by mode; each statement then passes
 * MaySend, is sent, and has its results collected by Answer. Finish turns the final result into
 * Rows or an error. Giving up, or a message from the server that ends the session, sets a flag
 * that Broken reads, and such a connection must be closed rather than reused.
 */
#include "internals/db/connection.hpp"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include "internals/db/cancel.hpp"
#include "internals/db/inline_arguments.hpp"
#include "internals/db/pg_error.hpp"
#include "internals/db/socket_wait.hpp"

namespace db::detail {

std::int64_t Rows::Affected() const {
  std::string_view text = PQcmdTuples(result_.get());
  std::int64_t count = 0;
  // With no number to read, from_chars leaves count at 0.
  std::from_chars(text.data(), text.data() + text.size(), count);
  return count;
}

std::string_view Rows::Value(int row, int column) const {
  // The view points into the result and is valid only as long as it lives. SQL NULL also reads as
  // empty here; IsNull tells them apart.
  return {PQgetvalue(result_.get(), row, column),
          static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

// The arguments as libpq takes them. Texts go in binary form, which for text is the bytes
// themselves: nothing is cut at a NUL byte, and the server judges the bytes it gets.
struct Connection::Parameters {
  // Stores pointers into the arguments, so `args` must outlive this object.
  explicit Parameters(std::span<const Arg> args) {
    for (const Arg& arg : args) {
      values.push_back(arg.value.c_str());
      lengths.push_back(static_cast<int>(arg.value.size()));
      // Integers go as text (0), which the server parses into whatever integer type the statement
      // expects; binary would have to match its exact width.
      formats.push_back(arg.kind == Arg::Kind::Integer ? 0 : 1);
    }
  }
  int count() const { return static_cast<int>(values.size()); }

  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// Takes ownership of `conn`, which the destructor finishes. libpq keeps `this` for notices, so the
// object must stay at its address.
Connection::Connection(PGconn* conn, std::size_t statement_cache_capacity, QueryExecMode mode,
                       StatementCounters& counters)
    : conn_(conn), cache_(statement_cache_capacity), mode_(mode), counters_(counters) {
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

// Takes ownership of `result`: Rows keeps it, or it is cleared here. Null counts as a failure,
// with the reason read from the connection.
errors::Result<Rows> Connection::Finish(PGresult* result) {
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    return Rows(result);
  }
  errors::Error error{StatementError(conn_, result), SqlState(result)};
  if (EndsSession(result)) ended_by_server_ = true;
  // Comes last because the error and the session check above still read the result.
  PQclear(result);
  return std::unexpected(std::move(error));
}

errors::Result<void> Connection::MaySend() {
  if (budget_ == nullptr) return {};
  if (budget_->Over()) return errors::Fail(budget_->Reason());
  // Set before the libpq call, so the budget is marked even if sending then fails.
  budget_->sent = true;
  return {};
}

errors::Result<Rows> Connection::Answer(bool sent) {
  if (!sent) return Finish(nullptr);
  PGresult* last = nullptr;
  for (;;) {
    // PQgetResult would block with no regard to the budget, so it is called only once a result is
    // ready.
    if (!AwaitResult()) {
      PQclear(last);
      return GiveUp();
    }
    PGresult* next = PQgetResult(conn_);
    // libpq accepts the next command only after PQgetResult has returned null, so the loop reads
    // on to that point.
    if (next == nullptr) break;
    PQclear(last);
    last = next;
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  return Finish(last);
}

bool Connection::AwaitResult() {
  // PQisBusy only looks at input already taken in, hence the cycle of waiting for the socket and
  // consuming.
  while (PQisBusy(conn_)) {
    if (WaitForSocket(PQsocket(conn_), POLLIN, std::nullopt, budget_) == SocketWait::kOver) {
      return false;
    }
    // A failure here leaves the connection broken; the next result reports it.
    if (!PQconsumeInput(conn_)) return true;
  }
  return true;
}

errors::Result<Rows> Connection::GiveUp() {
  // The rest of the answer stays unread, so a later statement could not use this connection. Needs
  // a bound budget, which is read below.
  given_up_ = true;
  counters_.given_up.fetch_add(1, std::memory_order_relaxed);
  if (budget_->cancel_when_given_up) RequestCancel(conn_);
  return errors::Fail(budget_->Reason());
}

errors::Result<Rows> Connection::Exec(const std::string& sql) {
  if (auto may = MaySend(); !may) return std::unexpected(std::move(may.error()));
  // A simple query may hold several statements separated by ";"; the caller gets the last result.
  return Answer(PQsendQuery(conn_, sql.c_str()) == 1);
}

errors::Result<Rows> Connection::Query(const std::string& sql, std::span<const Arg> args) {
  switch (mode_) {
    case QueryExecMode::CacheStatement:
      if (cache_.capacity() > 0) return Prepared(sql, Parameters(args));
      // With capacity 0 there is nowhere to remember a name, so nothing is prepared under one.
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
  if (auto may = MaySend(); !may) return std::unexpected(std::move(may.error()));
  // The null types let the server infer them, and the final 0 asks for results as text.
  return Answer(PQsendQueryParams(conn_, sql.c_str(), params.count(), nullptr, params.values.data(),
                                  params.lengths.data(), params.formats.data(), 0) == 1);
}

errors::Result<Rows> Connection::Prepared(const std::string& sql, const Parameters& params) {
  std::optional<std::string> name = cache_.Find(sql);
  if (!name) {
    if (std::optional<std::string> victim = cache_.Victim()) {
      // The server drops the old statement before the cache forgets it; if that fails, the entry
      // stays and both still agree.
      if (auto dropped = Exec("DEALLOCATE " + *victim); !dropped) return dropped;
      cache_.DropVictim();
    }
    std::string fresh = StatementName(sql);
    if (auto may = MaySend(); !may) return std::unexpected(std::move(may.error()));
    if (auto prepared = Answer(PQsendPrepare(conn_, fresh.c_str(), sql.c_str(), 0, nullptr) == 1);
        !prepared) {
      return prepared;
    }
    // Added only after the server has accepted the statement, so a failed prepare leaves no name
    // behind.
    cache_.Add(sql, fresh);
    name = std::move(fresh);
  }
  // The budget is checked again, since preparing may have used up the time.
  if (auto may = MaySend(); !may) return std::unexpected(std::move(may.error()));
  return Answer(PQsendQueryPrepared(conn_, name->c_str(), params.count(), params.values.data(),
                                    params.lengths.data(), params.formats.data(), 0) == 1);
}

errors::Result<Rows> Connection::Simple(const std::string& sql, std::span<const Arg> args) {
  auto text = InlineArguments(conn_, sql, args);
  // Fails before Exec, so nothing is sent and the budget stays unmarked.
  if (!text) return std::unexpected(std::move(text.error()));
  return Exec(*text);
}

bool Connection::Broken() const {
  // PQstatus alone is not enough: it can still report a good connection after a statement was
  // given up.
  return given_up_ || ended_by_server_ || PQstatus(conn_) == CONNECTION_BAD;
}

bool Connection::StillOpen() {
  // A few rounds: the server's error message and the end of the stream may arrive apart.
  for (int round = 0; round < 4 && !Broken(); ++round) {
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    // Timeout 0 returns at once, so an idle connection is checked without waiting.
    int ready = ::poll(&socket, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // Nothing to read, not even an end of stream, means the connection is still open.
    if (ready == 0) return true;
    if (!PQconsumeInput(conn_)) return false;
    PQisBusy(conn_);  // handles what arrived; an error while idle reaches OnNotice
  }
  return !Broken();
}

bool Connection::Reusable() const {
  // The idle state rules out an open or failed transaction and a command still running.
  return !Broken() && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

}  // namespace db::detail
