#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "internals/auth/bodies.hpp"
#include "internals/utils/json_decode.hpp"

namespace utils_test {

// Fields start as these texts, so a field the decoder did not touch is visible.
inline const auth::RegisterRequest kUntouched{"name?", "email?", "password?"};

struct Parsed {
  std::string error;  // empty on success
  auth::RegisterRequest record;
};

inline Parsed Parse(std::string_view body,
                    const std::optional<std::string>& body_error = std::nullopt) {
  auth::RegisterRequest record = kUntouched;
  auto result = utils::DecodeRecord(body, body_error, record);
  return {result ? "" : result.error().text, record};
}

// `text` with bytes outside printable ASCII as \xNN, for readable test names and failures.
inline std::string Visible(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace utils_test

namespace auth {

inline bool operator==(const RegisterRequest& a, const RegisterRequest& b) {
  return a.Name == b.Name && a.Email == b.Email && a.Password == b.Password;
}

inline void PrintTo(const RegisterRequest& r, std::ostream* os) {
  *os << "{Name=\"" << utils_test::Visible(r.Name) << "\", Email=\"" << utils_test::Visible(r.Email)
      << "\", Password=\"" << utils_test::Visible(r.Password) << "\"}";
}

}  // namespace auth
