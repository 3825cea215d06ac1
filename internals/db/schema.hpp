#pragma once

// The table that holds models::User, described column by column in the record's field order.

#include <span>
#include <string>
#include <string_view>

namespace db::detail {

struct Column {
  std::string_view name;
  std::string_view type;  // the SQL type as the table is created with it
  bool not_null;
  bool primary_key;
};

struct Table {
  std::string_view name;
  std::span<const Column> columns;
};

// ID is an unsigned 64-bit key: an auto-incrementing bigserial, not null through the primary key.
inline constexpr Column kUserColumns[] = {
    {"id", "bigserial", false, true},
    {"name", "text", true, false},
    {"email", "text", true, false},
    {"password", "text", true, false},
};
inline constexpr Table kUsers{"users", kUserColumns};

// A PostgreSQL quoted identifier.
inline std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace db::detail
