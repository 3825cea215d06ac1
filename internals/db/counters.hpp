#pragma once

// What the data layer counts for the metrics: one set per pool, so that each database handle
// reports its own statements.

#include <atomic>
#include <cstdint>

namespace db::detail {

struct StatementCounters {
  // Statements that failed: each got an error record, but for inserts that failed before their
  // first statement (no connection, or "begin" failed).
  std::atomic<std::uint64_t> failed{0};
  // Statements given up past their budget.
  std::atomic<std::uint64_t> given_up{0};
};

}  // namespace db::detail
