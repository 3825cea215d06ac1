#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"
#include "internals/utils/json_record.hpp"

namespace utils {

// A text field as the decoder fills it: its JSON key and the text it sets.
struct FieldSlot {
  std::string_view key;
  std::string* text;
};

// A record as the decoder fills it; package and name appear in type-mismatch errors.
struct RecordSlots {
  std::string_view package;
  std::string_view name;
  std::span<const FieldSlot> fields;
};

// Decodes the first JSON value of `body` into `record`. `read_error`, when set, is why the reader
// stopped after `body`; it is the result if the value needs bytes beyond `body`. Bytes after the
// first value are ignored. A value with a syntax error leaves `record` untouched.
errors::Result<void> DecodeJson(std::string_view body, const std::optional<std::string>& read_error,
                                const RecordSlots& record);

// DecodeJson into a record by its JsonShape.
template <JsonRecord Record>
errors::Result<void> DecodeRecord(std::string_view body,
                                  const std::optional<std::string>& read_error, Record& record) {
  static constexpr auto shape = ShapeOf<Record>();
  std::array<FieldSlot, shape.fields.size()> slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i] = {shape.fields[i].key, &(record.*shape.fields[i].member)};
  }
  return DecodeJson(body, read_error, {shape.package, shape.name, slots});
}

}  // namespace utils
