#pragma once

#include <string>
#include <string_view>

#include "internals/errors/error.hpp"

namespace auth {

// The 60-character bcrypt text "$2a$<cost>$<salt><hash>" of `password` under a fresh random salt.
// Passwords longer than 72 bytes are refused; any byte, a zero byte included, is hashed as is.
errors::Result<std::string> HashPassword(std::string_view password, int cost);

// Succeeds when `password` hashes to `hashed` under its own salt, cost and revision. Any
// length is accepted; only the first 72 bytes count.
errors::Result<void> ComparePassword(std::string_view hashed, std::string_view password);

}  // namespace auth
