/*
 * Decodes single characters and sorts them into the classes the parser tests. A sequence that
 * text::Utf8Length measures as 0 becomes a one-byte U+FFFD, so a loop that advances by `size` gets
 * past bad bytes too. The functions keep no state.
 */
#include "cmd/envfile_text.hpp"

#include "internals/text/text.hpp"

namespace envfile::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

bool IsLatin1LetterOrNumber(unsigned char b) {
  switch (b) {
    case 0xAA:  // feminine ordinal
    case 0xB5:  // micro sign
    case 0xBA:  // masculine ordinal
    case 0xB2:  // superscript two
    case 0xB3:  // superscript three
    case 0xB9:  // superscript one
    case 0xBC:  // one quarter
    case 0xBD:  // one half
    case 0xBE:  // three quarters
      return true;
    default:
      return b >= 0xC0 && b != 0xD7 && b != 0xF7;  // all but the multiplication and division signs
  }
}

}  // namespace

Char DecodeMultiByte(std::string_view text, std::size_t pos) {
  const std::size_t size = text::Utf8Length(text, pos);
  if (size == 0) return {kReplacement, 1, false};
  return {text::DecodeUtf8(text, pos, size), size, true};
}

Char DecodeLast(std::string_view text) {
  // A UTF-8 character has at most four bytes, so three steps back are enough. The result must end
  // exactly at the end of the text: in "a" followed by 0x80 the step back finds "a", which stops
  // short, so the last byte counts as invalid.
  std::size_t start = text.size() - 1;
  const std::size_t limit = text.size() >= 4 ? text.size() - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
  const Char c = DecodeAt(text, start);
  if (c.valid && start + c.size == text.size()) return c;
  return {kReplacement, 1, false};
}

bool IsBlank(char32_t c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

bool IsWhiteSpace(char32_t c) {
  return IsBlank(c) || c == '\n' || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsNameByte(unsigned char b) {
  if (b < 0x80) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
           b == '.' || IsBlank(b);
  }
  return IsBlank(b) || IsLatin1LetterOrNumber(b);
}

// Lower case is left out, so "$Ab" is the value of A followed by "b".
bool IsReferenceNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string FoldLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    // One pass, not repeated on its own output: CR CR LF becomes CR LF.
    const std::size_t pair = text.find("\r\n");
    if (pair == std::string_view::npos) return out.append(text);
    out.append(text.substr(0, pair));
    text.remove_prefix(pair + 1);  // the line feed starts what follows
  }
}

}  // namespace envfile::detail
