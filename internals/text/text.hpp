#pragma once

// Small byte and text helpers that every package needs: ASCII classes, hexadecimal digits and
// UTF-8 well-formedness.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// "2s" for whole seconds, "1500ms" otherwise.
inline std::string DurationText(std::chrono::milliseconds duration) {
  using std::chrono::seconds;
  if (duration >= seconds(1) && duration % seconds(1) == std::chrono::milliseconds(0)) {
    return std::to_string(duration / seconds(1)) + "s";
  }
  return std::to_string(duration.count()) + "ms";
}

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when ASCII letters are compared without regard to case; other bytes compare exactly.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the byte there
// begins none (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
constexpr std::size_t Utf8Length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  auto continues = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    unsigned b = byte(i);
    return b >= lo && b <= hi;
  };
  unsigned first = byte(0);
  if (first < 0x80) return at < text.size() ? 1 : 0;
  if (first < 0xc2) return 0;
  if (first < 0xe0) return continues(1) ? 2 : 0;
  if (first < 0xf0) {
    unsigned lo = first == 0xe0 ? 0xa0 : 0x80;
    unsigned hi = first == 0xed ? 0x9f : 0xbf;
    return continues(1, lo, hi) && continues(2) ? 3 : 0;
  }
  if (first < 0xf5) {
    unsigned lo = first == 0xf0 ? 0x90 : 0x80;
    unsigned hi = first == 0xf4 ? 0x8f : 0xbf;
    return continues(1, lo, hi) && continues(2) && continues(3) ? 4 : 0;
  }
  return 0;
}

// The code point of the well-formed sequence of `length` bytes at text[at] (see Utf8Length).
constexpr char32_t DecodeUtf8(std::string_view text, std::size_t at, std::size_t length) {
  constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t code = static_cast<unsigned char>(text[at]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  }
  return code;
}

// Appends the code point `cp` (at most U+10FFFF, not a surrogate) in UTF-8.
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
inline std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // start of the well-formed bytes not yet copied
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = Utf8Length(text, at);
    if (length == 0) {
      out.append(text.substr(kept, at - kept)).append(kReplacement);
      kept = ++at;
    } else {
      at += length;
    }
  }
  return out.append(text.substr(kept));
}

}  // namespace text
