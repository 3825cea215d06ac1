#pragma once

// Byte and character classes of the environment-file format, and the UTF-8 decoding they rest on.

#include <cstddef>
#include <string>
#include <string_view>

namespace envfile::detail {

// One character decoded from UTF-8. An invalid or truncated sequence decodes as one byte that is
// not `valid`; `code` is then U+FFFD, which belongs to none of the classes below.
struct Char {
  char32_t code;
  std::size_t size;
  bool valid;
};

// The character that starts at `pos`; ASCII, by far the most common, is decoded inline.
Char DecodeMultiByte(std::string_view text, std::size_t pos);
inline Char DecodeAt(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  return lead < 0x80 ? Char{lead, 1, true} : DecodeMultiByte(text, pos);
}
// The character that ends `text` (which must not be empty), read the same way.
Char DecodeLast(std::string_view text);

// Tab, vertical tab, form feed, carriage return, space, U+0085 and U+00A0.
bool IsBlank(char32_t c);
// The blanks, line feed, and every other Unicode white-space character.
bool IsWhiteSpace(char32_t c);
// A byte allowed before the separator, judged alone: ASCII letters and digits, "_", ".", the
// blanks (0x85 and 0xA0 included) and the bytes whose Latin-1 character is a letter or a number.
bool IsNameByte(unsigned char b);
// A character of a name inside a "$" reference.
bool IsReferenceNameByte(char c);

// `text` with every CR LF pair turned into a single LF.
std::string FoldLineBreaks(std::string_view text);

}  // namespace envfile::detail
