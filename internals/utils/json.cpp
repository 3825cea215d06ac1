/*
 * Sends JSON replies: both writers encode the whole text first and pass it to WriteJsonText, which
 * sets header, status and body and ends the text with a line feed.
 */
#include "internals/utils/json.hpp"

#include <utility>

namespace utils {

void WriteJson(http::Reply& w, int status, const std::map<std::string, std::string>& value) {
  detail::WriteJsonText(w, status, EncodeObject(value));
}

void WriteError(http::Reply& w, int status, const errors::Error& error) {
  WriteJson(w, status, {{"error", error.text}});
}

namespace detail {

void WriteJsonText(http::Reply& w, int status, std::string text) {
  w.header().Add("Content-Type", "application/json");
  w.SetStatus(status);
  text += '\n';
  w.AppendBody(text);
}

}  // namespace detail

}  // namespace utils
