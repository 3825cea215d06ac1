#pragma once

// The data layer's handle on PostgreSQL: a pool of connections that any number of threads may use
// at once, the statements of the service's records, and the statement log on standard output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "internals/db/budget.hpp"
#include "internals/errors/error.hpp"
#include "internals/models/user.hpp"

namespace db {

namespace detail {
class Pool;
}

class Database {
 public:
  // Opens the handle from a connection string (URI or keyword/value, completed by the PG*
  // variables) and verifies it: a first connection and the ping "-- ping". A failure to connect is
  // also written to the statement log, located at `where`; a string that cannot be parsed is not.
  // `timeout` is the database timeout of requests, which also bounds how long the network may
  // leave a statement unacknowledged unless the connection string says otherwise.
  static errors::Result<std::unique_ptr<Database>> Open(
      std::string_view conn, std::chrono::milliseconds timeout = std::chrono::seconds(10),
      std::source_location where = std::source_location::current());
  ~Database();

  // Inserts `user` in a transaction of its own and fills in user.ID. Within `budget` when given:
  // nothing is committed once it has run out.
  errors::Result<void> InsertUser(models::User& user, Budget* budget = nullptr,
                                  std::source_location where = std::source_location::current());
  // The user with exactly this email, the lowest id among several; "record not found" when none.
  errors::Result<models::User> FindUserByEmail(
      std::string_view email, Budget* budget = nullptr,
      std::source_location where = std::source_location::current());

  // Creates the table "users" when it is missing, or aligns the present one with models::User.
  errors::Result<void> MigrateUsers(std::source_location where = std::source_location::current());

  // Sends the ping "-- ping" on a pool connection, for the operator's readiness check, and waits
  // no longer than `within` for its answer, connecting included. Not written to the statement
  // log, which a failing database would otherwise fill at every check. A ping that runs out of
  // time closes its connection without a cancel request: a host that does not answer would hold
  // the cancel as well, and a load balancer probing twice a second would soon take every slot.
  enum class PingResult { kAnswered, kFailed, kNoAnswer };
  PingResult Ping(std::chrono::milliseconds within);

  // The pool and the statement log, for the operator's metrics.
  struct Stats {
    std::size_t connections_open = 0;
    std::size_t connections_idle = 0;
    std::uint64_t statements_failed = 0;
    std::uint64_t statements_given_up = 0;
  };
  Stats ReadStats();

 private:
  friend struct PoolProbe;  // the unit tests' look at the pool behind the handle

  explicit Database(std::unique_ptr<detail::Pool> pool);

  std::unique_ptr<detail::Pool> pool_;
};

}  // namespace db
