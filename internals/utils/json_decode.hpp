#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"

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

namespace detail {

// The text of a string literal's contents (between the quotes, syntax already checked): escapes
// resolved, surrogate pairs joined, lone surrogates and ill-formed UTF-8 as U+FFFD.
std::string Unquote(std::string_view contents);

// `key` ignoring case the way field keys match: ASCII letters to upper case, KELVIN SIGN to "K"
// and LATIN SMALL LETTER LONG S to "S". Enough for records whose keys are ASCII.
std::string FoldKey(std::string_view key);

}  // namespace detail

}  // namespace utils
