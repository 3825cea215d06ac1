#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internals/auth/eksblowfish.hpp"
#include "internals/errors/error.hpp"

// bcrypt's text form "$2a$10$<22 salt characters><31 hash characters>" and the hash itself.
namespace auth::detail {

inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;
inline constexpr std::size_t kMaxKeyBytes = 72;  // bcrypt ignores key bytes past this

// The fields of a hash text. `salt_text` and `hash` view the parsed text (or the caller's
// strings when composing one).
struct HashText {
  char version = '2';
  std::optional<char> revision;  // the letter after the version, when present
  int cost = 0;
  std::string_view salt_text;  // 22 characters
  std::string_view hash;       // at most 31 characters
  Salt salt{};                 // salt_text decoded
};

errors::Error CostError(int cost);

// Reads a stored hash text. Only the first 31 characters after the salt are kept; the '$'
// separators sit at fixed positions and are not checked.
errors::Result<HashText> ParseHash(std::string_view text);

std::string FormatHash(const HashText& hash);

}  // namespace auth::detail
