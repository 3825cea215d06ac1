#pragma once

// The JSON codec on the server's requests and replies.

#include <map>
#include <string>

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
errors::Result<void> ParseJSON(const http::Request& request, Record& record) {
  return DecodeRecord(request.body, request.body_error, record);
}

namespace detail {

void WriteJsonText(http::Reply& w, int status, std::string text);

}  // namespace detail

// Replies `status` with `value` as compact JSON and a line feed, Content-Type application/json.
template <JsonRecord Record>
void WriteJson(http::Reply& w, int status, const Record& value) {
  detail::WriteJsonText(w, status, EncodeRecord(value));
}
void WriteJson(http::Reply& w, int status, const std::map<std::string, std::string>& value);

// Replies `status` with the error envelope {"error": text}.
void WriteError(http::Reply& w, int status, const errors::Error& error);

}  // namespace utils
