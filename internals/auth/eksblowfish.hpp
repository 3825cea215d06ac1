#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internals/errors/error.hpp"

// bcrypt's expensive key schedule and its final encryption, for several passwords at once: the
// lanes of one call run interleaved on the calling thread, so one lane's table look-ups fill the
// time another lane waits for its own.
namespace auth::detail {

// Six lanes' tables (about 25 KiB) still fit the first-level data cache beside the rest.
inline constexpr std::size_t kMaxLanes = 6;

using Salt = std::array<std::uint8_t, 16>;
using HashBytes = std::array<std::uint8_t, 23>;  // the first 23 of the 24 bytes bcrypt computes

struct LaneInput {
  std::string_view password;
  const Salt* salt;
};

// Runs inputs.size() bcrypt hashes, 1 to kMaxLanes, all with the same cost (4 to 31), and
// writes lane i's hash to outputs[i]; outputs.size() must equal inputs.size(). Lane i's result
// is what a one-lane call with inputs[i] gives. The key is the password followed by one zero
// byte, of which only the first 72 bytes count: a zero byte inside the password is hashed like
// any other. A call outside these bounds is a programming error and aborts the process.
void BcryptLanes(int cost, std::span<const LaneInput> inputs, std::span<HashBytes> outputs);

// Checks every lane count against cost-4 answers computed
// beforehand with another implementation. Takes about 6 ms here; meant for start-up.
errors::Result<void> SelfTest();

}  // namespace auth::detail
