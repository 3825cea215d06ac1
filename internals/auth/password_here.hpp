#pragma once

// The password hasher's two operations on the calling thread, without the hashing engine: for the
// tests that check bcrypt's text form against another implementation and for the benchmarks. The
// service itself always hashes on the engine (password.hpp).

#include <string>
#include <string_view>

#include "internals/errors/error.hpp"

namespace auth::detail {

// As HashPassword and ComparePassword of password.hpp, run here.
errors::Result<std::string> HashPasswordHere(std::string_view password, int cost);
errors::Result<void> ComparePasswordHere(std::string_view hashed, std::string_view password);

}  // namespace auth::detail
