/*
 * Moves connections between the idle list and the leases that hold them. Get and Dial hand them
 * out, and a lease's end brings them back through Put. The mutex guards the idle list, while the
 * open count is atomic: Dial raises it and Closed lowers it.
 */
#include "internals/db/pool.hpp"

namespace db::detail {

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first; overwriting it would destroy it without lowering
    // the open count.
    Return();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Lease::Discard() {
  if (conn_ == nullptr) return;
  conn_->Bind(nullptr);
  conn_.reset();
  if (pool_ != nullptr) pool_->Closed();
}

void Lease::Return() {
  // The budget belongs to the finished call, so it is unbound before another lease can take the
  // connection.
  if (conn_ != nullptr) conn_->Bind(nullptr);
  if (pool_ != nullptr && conn_ != nullptr) pool_->Put(std::move(conn_));
}

errors::Result<Lease> Pool::Get(const Budget* budget) {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (conn == nullptr) {
    auto fresh = Dial(budget);
    if (!fresh) return errors::Fail(std::move(fresh.error().text));
    return std::move(*fresh);
  }
  if (!conn->StillOpen()) {
    Closed();
    // The dead connection is destroyed on return; Run treats the empty lease as a used attempt.
    return Lease();
  }
  return Lease(this, std::move(conn));
}

std::expected<Lease, DialError> Pool::Dial(const Budget* budget) {
  auto conn = Connection::Dial(settings_, counters_, budget);
  if (!conn) return std::unexpected(std::move(conn.error()));
  open_.fetch_add(1, std::memory_order_relaxed);
  return Lease(this, std::move(*conn));
}

void Pool::Put(std::unique_ptr<Connection> conn) {
  if (conn->Reusable()) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  // A connection not kept closes here, outside the lock.
  conn.reset();
  Closed();
}

std::size_t Pool::Idle() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace db::detail
