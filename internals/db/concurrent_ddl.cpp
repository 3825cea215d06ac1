#include "internals/db/concurrent_ddl.hpp"

#include <algorithm>
#include <array>

namespace db::detail {
namespace {

// What a statement of the migration gets when another session's schema change came first.
constexpr std::array<std::string_view, 7> kCollisions = {
    "42P07",  // duplicate_table: the other session created the table first
    "23505",  // unique_violation: both inserted the table's row type into the catalog at once
    "42701",  // duplicate_column: the other session added the column first
    "42710",  // duplicate_object: a sequence or constraint the other session made first
    "42704",  // undefined_object: the constraint to drop was dropped by the other session
    "40P01",  // deadlock_detected: two sessions waiting on each other's locks
    "40001",  // serialization_failure
};

// XX000 is any internal error; only its "tuple concurrently updated" (or deleted) is a race.
constexpr std::string_view kInternalError = "XX000";
constexpr std::string_view kConcurrently = "concurrently";

}  // namespace

bool CollidedWithConcurrentChange(const errors::Error& error) {
  if (error.code == kInternalError) return error.text.find(kConcurrently) != std::string::npos;
  return std::ranges::find(kCollisions, error.code) != kCollisions.end();
}

}  // namespace db::detail
