#pragma once

// Unpadded base64url (RFC 4648, section 5), written here rather than taken from the service or a
// library, so that tests check the service's tokens against a reading of their own.

#include <cstdint>
#include <string>
#include <string_view>

namespace e2e {

inline constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline std::string ToBase64Url(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      out += kBase64UrlAlphabet[(bits >> pending) & 0x3f];
    }
  }
  if (pending > 0) out += kBase64UrlAlphabet[(bits << (6 - pending)) & 0x3f];
  return out;
}

// The bytes of a segment; characters outside the alphabet are skipped, and the bits of a trailing
// partial byte dropped.
inline std::string FromBase64Url(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : text) {
    const std::size_t value = kBase64UrlAlphabet.find(c);
    if (value == std::string_view::npos) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((bits >> pending) & 0xff);
    }
  }
  return out;
}

}  // namespace e2e
