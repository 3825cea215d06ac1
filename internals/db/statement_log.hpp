#pragma once

// The data layer's console log on standard output: a record for every statement that fails or is
// slow, and for the data layer's own error messages. One write per record under a lock.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "internals/db/arg.hpp"
#include "internals/db/counters.hpp"
#include "internals/errors/error.hpp"

namespace db::detail {

using Clock = std::chrono::steady_clock;

// Statements that take longer than this get a slow-statement record.
inline constexpr std::chrono::milliseconds kSlowThreshold{200};
// A text argument longer than this is shown cut, with the count of the bytes left out.
inline constexpr std::size_t kShownValueBytes = 256;
// The row count of statements that report none.
inline constexpr std::int64_t kNoRowCount = -1;

// Considers one logged statement (the insert, the lookup, a statement of the migration) once it
// has ended: an error record when it failed (counted in `counters`), a slow-statement record when
// it took longer than kSlowThreshold, nothing otherwise. The shown SQL is only built when a record
// is written.
void Trace(StatementCounters& counters, const std::source_location& where, Clock::time_point start,
           std::int64_t rows, const errors::Error* error, std::string_view sql,
           std::span<const Arg> args);
// Writes an error-level message record.
void LogError(const std::source_location& where, std::string_view message);

}  // namespace db::detail
