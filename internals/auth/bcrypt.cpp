#include "internals/auth/bcrypt.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "internals/auth/bcrypt_base64.hpp"
#include "internals/text/text.hpp"

namespace auth::detail {
namespace {

constexpr std::size_t kMinTextBytes = 59;  // "$2$10$" without the revision letter, salt, hash
constexpr std::size_t kSaltChars = 22;
constexpr std::size_t kHashChars = 31;

// A byte of a stored text shown in an error: printable bytes as their Latin-1 character (in
// UTF-8), control bytes escaped so the message stays on one line.
std::string ShowByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string(1, c);
  if (byte >= 0xa0) {
    return {static_cast<char>(0xc0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3f))};
  }
  return "\\x" + text::HexByte(byte);
}

// `text` in double quotes, with backslash escapes for quotes, backslashes and bytes that are not
// printable ASCII, so an error shows exactly which bytes stood there.
std::string DoubleQuoted(std::string_view text) {
  static constexpr std::pair<char, std::string_view> kEscapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"}};
  std::string out = "\"";
  for (char c : text) {
    auto escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                               [c](const auto& entry) { return entry.first == c; });
    auto byte = static_cast<unsigned char>(c);
    if (escape != std::end(kEscapes)) {
      out += escape->second;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x" + text::HexByte(byte);
    }
  }
  return out + "\"";
}

}  // namespace

errors::Error CostError(int cost) {
  return {"bcrypt: cost " + std::to_string(cost) + " is outside the allowed range (" +
          std::to_string(kMinCost) + " to " + std::to_string(kMaxCost) + ")"};
}

errors::Result<HashText> ParseHash(std::string_view text) {
  if (text.size() < kMinTextBytes) {
    return errors::Fail("bcrypt: the stored hash is too short to be a bcrypt hash");
  }
  if (text[0] != '$') {
    return errors::Fail(
        "bcrypt: a bcrypt hash must start with '$', but the stored hash starts with '" +
        ShowByte(text[0]) + "'");
  }
  HashText out;
  out.version = text[1];
  if (static_cast<unsigned char>(out.version) > '2') {
    return errors::Fail("bcrypt: algorithm version '" + ShowByte(out.version) +
                        "' is newer than the supported version '2'");
  }
  std::size_t pos = 3;
  if (text[2] != '$') {
    out.revision = text[2];
    ++pos;
  }

  // Exactly two decimal digits: no sign, no blank.
  std::string_view cost = text.substr(pos, 2);
  if (!text::IsDigit(cost[0]) || !text::IsDigit(cost[1])) {
    return errors::Fail("bcrypt: cost " + DoubleQuoted(cost) + " is not a decimal number");
  }
  out.cost = (cost[0] - '0') * 10 + (cost[1] - '0');
  if (out.cost < kMinCost || out.cost > kMaxCost) return std::unexpected(CostError(out.cost));
  pos += 3;

  out.salt_text = text.substr(pos, kSaltChars);
  auto salt = DecodeBcrypt64(out.salt_text);
  if (!salt) return std::unexpected(salt.error());
  std::copy_n(salt->begin(), out.salt.size(), out.salt.begin());
  out.hash = text.substr(pos + kSaltChars, kHashChars);
  return out;
}

std::string FormatHash(const HashText& hash) {
  std::string out = "$";
  out += hash.version;
  if (hash.revision) out += *hash.revision;
  out += '$';
  out += static_cast<char>('0' + hash.cost / 10);
  out += static_cast<char>('0' + hash.cost % 10);
  out += '$';
  out += hash.salt_text;
  out += hash.hash;
  return out;
}

}  // namespace auth::detail
