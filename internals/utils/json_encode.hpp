#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internals/utils/json_record.hpp"

namespace utils {

// One member of a JSON object of texts.
struct TextMember {
  std::string_view key;
  std::string_view text;
};

// Appends `text` as a JSON string: safe to embed in HTML (<, > and & escaped), U+2028 and U+2029
// escaped for JavaScript, and each byte outside well-formed UTF-8 replaced by \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// A compact JSON object with the members in the order given.
std::string EncodeObject(std::span<const TextMember> members);

// A compact JSON object with the members in ascending byte order of their keys.
std::string EncodeObject(const std::map<std::string, std::string>& members);

// A record as a compact JSON object, its fields in the order of its JsonShape.
template <JsonRecord Record>
std::string EncodeRecord(const Record& value) {
  static constexpr auto shape = ShapeOf<Record>();
  std::array<TextMember, shape.fields.size()> members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i] = {shape.fields[i].key, value.*shape.fields[i].member};
  }
  return EncodeObject(members);
}

}  // namespace utils
