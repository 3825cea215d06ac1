#pragma once

// Where a statement's parameters ($1, $2, ...) stand in its text, as the server's lexer reads it:
// a "$1" inside a string, a quoted name, a comment or a dollar-quoted body is no parameter.

#include <cstddef>
#include <string_view>
#include <vector>

namespace db::detail {

struct Placeholder {
  std::size_t begin = 0;   // offset of the "$"
  std::size_t end = 0;     // offset just past the last digit
  std::size_t number = 0;  // 0 when the digits do not fit (no statement has that many)

  bool operator==(const Placeholder&) const = default;
};

// Every parameter reference in `sql`, in order.
std::vector<Placeholder> FindPlaceholders(std::string_view sql);

}  // namespace db::detail
