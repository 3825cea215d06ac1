#include "cmd/envfile_text.hpp"

namespace envfile::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

bool IsBlankByte(unsigned char b) {
  return b == '\t' || b == '\v' || b == '\f' || b == '\r' || b == ' ' || b == 0x85 || b == 0xA0;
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
  const Char invalid{kReplacement, 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);

  std::size_t size = 0;
  char32_t code = 0;
  // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() - pos < size) return invalid;
  if (byte(1) < low || byte(1) > high) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    if (!IsContinuation(byte(i))) return invalid;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return {code, size, true};
}

Char DecodeLast(std::string_view text) {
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
           b == '.' || IsBlankByte(b);
  }
  return IsBlankByte(b) || IsLatin1LetterOrNumber(b);
}

bool IsReferenceNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // start of the valid bytes not yet copied
  for (std::size_t pos = 0; pos < text.size();) {
    const Char c = DecodeAt(text, pos);
    if (!c.valid) {
      out.append(text.substr(kept, pos - kept)).append(kReplacementUtf8);
      kept = pos + 1;
    }
    pos += c.size;
  }
  return out.append(text.substr(kept));
}

std::string FoldLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t pair = text.find("\r\n");
    if (pair == std::string_view::npos) return out.append(text);
    out.append(text.substr(0, pair));
    text.remove_prefix(pair + 1);  // the line feed starts what follows
  }
}

}  // namespace envfile::detail
