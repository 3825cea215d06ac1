#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"
#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"
#include "internals/utils/json_decode.hpp"
#include "internals/utils/json_encode.hpp"
#include "internals/utils/json_record.hpp"

namespace utils {

// Fills `record` from the first JSON value of the request body; whatever follows it is ignored.
// The error text is the one the client is shown.
template <JsonRecord Record>
errors::Result<void> ParseJSON(const http::Request& request, Record& record);

// Replies `status` with `value` as compact JSON and a line feed, Content-Type application/json.
template <JsonRecord Record>
void WriteJson(http::Reply& w, int status, const Record& value);
void WriteJson(http::Reply& w, int status, const std::map<std::string, std::string>& value);

// Replies `status` with the error envelope {"error": text}.
void WriteError(http::Reply& w, int status, const errors::Error& error);

namespace detail {

void WriteJsonText(http::Reply& w, int status, std::string text);

}  // namespace detail

template <JsonRecord Record>
errors::Result<void> ParseJSON(const http::Request& request, Record& record) {
  static constexpr auto shape = ShapeOf<Record>();
  std::array<FieldSlot, shape.fields.size()> slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i] = {shape.fields[i].key, &(record.*shape.fields[i].member)};
  }
  return DecodeJson(request.body, request.body_error, {shape.package, shape.name, slots});
}

template <JsonRecord Record>
void WriteJson(http::Reply& w, int status, const Record& value) {
  static constexpr auto shape = ShapeOf<Record>();
  std::array<TextMember, shape.fields.size()> members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i] = {shape.fields[i].key, value.*shape.fields[i].member};
  }
  detail::WriteJsonText(w, status, EncodeObject(members));
}

}  // namespace utils
