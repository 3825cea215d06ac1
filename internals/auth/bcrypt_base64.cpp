/*
 * Converts between bytes and bcrypt's base-64 text. Both directions shift their input into a small
 * bit buffer and take output from its top as soon as enough bits are pending. The decoder looks
 * characters up in a table built at compile time from the encoder's alphabet.
 */
#include "internals/auth/bcrypt_base64.hpp"

#include <array>

namespace auth::detail {
namespace {

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kBcryptAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBcryptAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string EncodeBcrypt64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  unsigned bits = 0;
  int pending = 0;  // bits in `bits` not yet written
  for (std::uint8_t byte : bytes) {
    // At most 4 bits are pending here, so the mask drops only bits already written.
    bits = ((bits << 8) | byte) & 0xffff;
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      out += kBcryptAlphabet[(bits >> pending) & 0x3f];
    }
  }
  // Pads the leftover bits with zeros on the right: 16 bytes leave 2 bits, which become the 22nd
  // character.
  if (pending > 0) out += kBcryptAlphabet[(bits << (6 - pending)) & 0x3f];
  return out;
}

errors::Result<std::vector<std::uint8_t>> DecodeBcrypt64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int pending = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint8_t value = kDecode[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) {
      return errors::Fail("illegal base64 data at input byte " + std::to_string(i));
    }
    bits = ((bits << 6) | value) & 0xffff;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> pending));
    }
  }
  return out;
}

}  // namespace auth::detail
