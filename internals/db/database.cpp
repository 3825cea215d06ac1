/*
 * Ties a handle to one connection pool that it owns for its whole life. Opening parses the string,
 * dials one connection and pings on it before any handle exists, so a caller never holds an
 * unverified one. Later pings, statistics and migrations all go through that same pool.
 */
#include "internals/db/database.hpp"

#include "internals/db/connection.hpp"
#include "internals/db/conninfo.hpp"
#include "internals/db/migrator.hpp"
#include "internals/db/pool.hpp"
#include "internals/db/schema.hpp"
#include "internals/db/statement_log.hpp"

namespace db {

Database::Database(std::unique_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

// Defined here because destroying the unique_ptr needs the complete Pool, which the header only
// declares.
Database::~Database() = default;

errors::Result<std::unique_ptr<Database>> Database::Open(std::string_view conn,
                                                         std::chrono::milliseconds timeout,
                                                         std::source_location where) {
  auto settings = detail::ParseConnString(conn, timeout);
  if (!settings) return std::unexpected(settings.error());
  auto pool = std::make_unique<detail::Pool>(std::move(*settings));

  auto first = pool->Dial();
  std::string failure;
  if (!first) {
    // Some settings prove bad only while dialling, such as a connect_timeout that is not an
    // integer; they return unlogged, like a parse failure.
    if (first.error().bad_settings) return errors::Fail(std::move(first.error().text));
    failure = std::move(first.error().text);
  } else if (auto pinged = (*first)->Exec("-- ping"); !pinged) {
    failure = (*first)->Broken() ? "driver: bad connection" : pinged.error().text;
  }
  if (!failure.empty()) {
    detail::LogError(where, "failed to initialize database, got error " + failure);
    return errors::Fail(std::move(failure));
  }
  *first = detail::Lease();  // the verified connection waits in the pool
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Database>(new Database(std::move(pool)));
}

Database::PingResult Database::Ping(std::chrono::milliseconds within) {
  Budget budget{.deadline = Clock::now() + within,
                .timeout = within,
                .departure = nullptr,
                .cancel_when_given_up = false};
  detail::Lease lease;
  auto pinged = pool_->Run(
      lease, [](detail::Connection& conn) { return conn.Exec("-- ping"); }, true, &budget);
  if (pinged) return PingResult::kAnswered;
  // With 500 ms allowed, a refusal after 3 ms is kFailed; a failure found once the deadline has
  // passed is kNoAnswer.
  return budget.Expired() ? PingResult::kNoAnswer : PingResult::kFailed;
}

Database::Stats Database::ReadStats() {
  const detail::StatementCounters& counters = pool_->counters();
  // The values are read one after another without a common lock, so they may belong to slightly
  // different moments.
  return {pool_->Open(), pool_->Idle(), counters.failed.load(std::memory_order_relaxed),
          counters.given_up.load(std::memory_order_relaxed)};
}

errors::Result<void> Database::MigrateUsers(std::source_location where) {
  return detail::Migrator(*pool_, where).Run(detail::kUsers);
}

}  // namespace db
