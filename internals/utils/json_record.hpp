#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace utils {

// A text field of a record and the JSON key it is read from and written under.
template <class Record>
struct TextField {
  std::string_view key;
  std::string Record::*member;
};

// What the JSON codec knows of a record: its package and name, which error texts quote, and its
// text fields in the order they are written.
template <class Record, std::size_t N>
struct RecordShape {
  std::string_view package;
  std::string_view name;
  std::array<TextField<Record>, N> fields;
};

template <class Record, std::size_t N>
constexpr RecordShape<Record, N> Describe(std::string_view package, std::string_view name,
                                          const TextField<Record> (&fields)[N]) {
  RecordShape<Record, N> shape{package, name, {}};
  for (std::size_t i = 0; i < N; ++i) shape.fields[i] = fields[i];
  return shape;
}

// A record the codec reads and writes: its own namespace declares
//   constexpr auto JsonShape(std::type_identity<Record>) { return utils::Describe<Record>(...); }
template <class Record>
concept JsonRecord = requires {
  JsonShape(std::type_identity<Record>{});
};

namespace detail {

// Keys are matched ignoring case by folding ASCII letters only, which needs ASCII keys.
template <class Shape>
constexpr bool HasAsciiKeys(const Shape& shape) {
  for (const auto& field : shape.fields) {
    if (field.key.empty()) return false;
    for (char c : field.key) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

}  // namespace detail

template <JsonRecord Record>
constexpr auto ShapeOf() {
  constexpr auto shape = JsonShape(std::type_identity<Record>{});
  static_assert(detail::HasAsciiKeys(shape), "JSON keys of a record must be non-empty ASCII");
  return shape;
}

}  // namespace utils
