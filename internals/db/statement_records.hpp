#pragma once

// The statement log's records as text, piece by piece: where the statement came from, the SQL as
// shown (arguments written in, secrets redacted), the time taken, and the three kinds of record.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "internals/db/arg.hpp"

namespace db::detail {

std::string Location(const std::source_location& where);
std::string ShownSQL(std::string_view sql, std::span<const Arg> args);
std::string Milliseconds(std::chrono::nanoseconds elapsed);
std::string ErrorRecord(std::time_t when, std::string_view location, std::string_view error,
                        std::string_view millis, std::int64_t rows, std::string_view sql);
std::string SlowRecord(std::time_t when, std::string_view location, std::string_view millis,
                       std::int64_t rows, std::string_view sql);
std::string MessageRecord(std::time_t when, std::string_view location, std::string_view message);

}  // namespace db::detail
