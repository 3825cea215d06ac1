/*
 * Turns texts into compact JSON objects by appending to one string. Both EncodeObject overloads
 * open the brace, add each member through AppendMember and close it, and AppendJsonString escapes
 * keys and values alike.
 */
#include "internals/utils/json_encode.hpp"

#include "internals/text/text.hpp"

namespace utils {

namespace {

void AppendMember(std::string& out, std::string_view key, std::string_view text) {
  // The string holds just "{" before the first member, so a size above 1 means a comma is due.
  if (out.size() > 1) out += ',';
  AppendJsonString(out, key);
  out += ':';
  AppendJsonString(out, text);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t length = text::Utf8Length(text, at);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00" + text::HexByte(c);
        } else if (length == 0) {
          out += "\\ufffd";
          // A length of 0 would leave the position unchanged and loop forever; one bad byte is
          // used up per replacement.
          length = 1;
        } else if (text.substr(at, 3) == "\xe2\x80\xa8") {
          out += "\\u2028";
        } else if (text.substr(at, 3) == "\xe2\x80\xa9") {
          out += "\\u2029";
        } else {
          out.append(text, at, length);
        }
    }
    at += length;
  }
  out += '"';
}

std::string EncodeObject(std::span<const TextMember> members) {
  std::string out = "{";
  for (const TextMember& member : members) AppendMember(out, member.key, member.text);
  out += '}';
  return out;
}

std::string EncodeObject(const std::map<std::string, std::string>& members) {
  // std::string orders by char_traits<char>, which compares bytes as unsigned char.
  std::string out = "{";
  for (const auto& [key, text] : members) AppendMember(out, key, text);
  out += '}';
  return out;
}

}  // namespace utils
