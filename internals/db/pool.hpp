#pragma once

// The pool of connections behind the handle: a connection is opened whenever none is idle (no upper
// limit), at most two stay idle, and none is ever closed for its age.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "internals/db/connection.hpp"
#include "internals/db/conninfo.hpp"
#include "internals/errors/error.hpp"

namespace db::detail {

class Pool;

// A connection taken from the pool; it goes back when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { Return(); }

  explicit operator bool() const { return conn_ != nullptr; }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

  // Closes the connection instead of handing it back.
  void Discard();

 private:
  void Return();

  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  static constexpr std::size_t kMaxIdle = 2;

  explicit Pool(Settings settings) : settings_(std::move(settings)) {}

  // An idle connection, or a new one when none is idle. An idle connection that the server closed
  // meanwhile is discarded and comes back as an empty lease. Opening one ends with the budget.
  errors::Result<Lease> Get(const Budget* budget = nullptr);
  // Always a new connection.
  std::expected<Lease, DialError> Dial(const Budget* budget = nullptr);
  // Takes a connection back: kept idle when it is fit and fewer than kMaxIdle are idle, else
  // closed.
  void Put(std::unique_ptr<Connection> conn);

  std::size_t Idle();
  // Connections open now, idle or in use.
  std::size_t Open() const { return open_.load(std::memory_order_relaxed); }
  // Keeps the count of open connections: a lease that discards its connection tells the pool.
  void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // What its statements count: failures, and statements given up.
  StatementCounters& counters() { return counters_; }
  const StatementCounters& counters() const { return counters_; }

  // Runs `step` on a connection, which `lease` holds afterwards with `budget` bound to it (when
  // given). A connection found broken is discarded and the step tried again, twice with a pooled
  // connection and then once with a new one; after the step itself broke it, only when the step is
  // `repeatable` (has no effects) and the budget is not spent.
  template <class Step>
  std::invoke_result_t<Step&, Connection&> Run(Lease& lease, Step&& step, bool repeatable,
                                               Budget* budget = nullptr);

 private:
  Settings settings_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::atomic<std::size_t> open_{0};
  StatementCounters counters_;
};

template <class Step>
std::invoke_result_t<Step&, Connection&> Pool::Run(Lease& lease, Step&& step, bool repeatable,
                                                   Budget* budget) {
  std::invoke_result_t<Step&, Connection&> result = errors::Fail("driver: bad connection");
  for (int attempt = 0; attempt < 3; ++attempt) {
    errors::Result<Lease> taken = errors::Fail("");
    if (attempt < 2) {
      taken = Get(budget);
    } else if (auto fresh = Dial(budget)) {
      taken = std::move(*fresh);
    } else {
      taken = errors::Fail(std::move(fresh.error().text));
    }
    if (!taken) return std::unexpected(std::move(taken.error()));
    lease = std::move(*taken);
    if (!lease) continue;
    lease->Bind(budget);
    result = step(*lease);
    if (result || !repeatable || !lease->Broken() || (budget != nullptr && budget->Over())) {
      return result;
    }
    lease.Discard();
  }
  return result;
}

}  // namespace db::detail
