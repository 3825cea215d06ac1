#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace db::detail {

// One argument of a statement. It always travels to the server as a parameter; its kind decides how
// the statement log shows it.
struct Arg {
  enum class Kind { Text, Integer, Secret };
  std::string value;
  Kind kind;
};

inline Arg Text(std::string_view value) {
  return {std::string(value), Arg::Kind::Text};
}
inline Arg Integer(std::int64_t value) {
  return {std::to_string(value), Arg::Kind::Integer};
}
// Sent like a text, never shown.
inline Arg Secret(std::string_view value) {
  return {std::string(value), Arg::Kind::Secret};
}

}  // namespace db::detail
