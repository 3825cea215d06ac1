/*
 * Turns passwords and salts into big-endian words and runs the hashing kernel for the given number
 * of lanes. BcryptLanes checks the call, builds one key per lane, picks the kernel by lane count
 * and wipes the key words afterwards. A call that breaks the limits aborts with a message on
 * stderr.
 */
#include "internals/auth/eksblowfish.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internals/auth/eksblowfish_lanes.hpp"

namespace auth::detail {
namespace {

std::uint32_t LoadBigEndian(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

// Writes into `key` in place, so no copy of the key words is left behind on the stack.
void MakeLaneKey(const LaneInput& input, LaneKey& key) {
  // The password and its zero byte, cut at 72 bytes, repeated to fill 72 bytes.
  constexpr std::size_t kKeyBytes = 4 * kBlowfishPWords;
  // The zero byte is part of the repeated unit: "abc" repeats every 4 bytes, while a password of
  // 72 bytes or more leaves no room for it.
  const std::size_t key_size = std::min(input.password.size() + 1, kKeyBytes);
  std::array<std::uint8_t, kKeyBytes> bytes;
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    std::size_t k = i % key_size;
    bytes[i] = k < input.password.size() ? static_cast<std::uint8_t>(input.password[k]) : 0;
  }
  for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = LoadBigEndian(&bytes[4 * i]);
  for (std::size_t i = 0; i < key.salt.size(); ++i) {
    key.salt[i] = LoadBigEndian(&(*input.salt)[4 * i]);
  }
  // A plain memset on a buffer about to go out of scope could be optimized away.
  explicit_bzero(bytes.data(), bytes.size());
}

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "BcryptLanes: %s\n", what);
  std::abort();
}

void CheckCall(int cost, std::span<const LaneInput> inputs, std::span<HashBytes> outputs) {
  if (inputs.empty() || inputs.size() > kMaxLanes) Misuse("lane count outside 1..kMaxLanes");
  if (outputs.size() != inputs.size()) Misuse("outputs.size() differs from inputs.size()");
  if (cost < 4 || cost > 31) Misuse("cost outside 4..31");
  for (const LaneInput& input : inputs) {
    if (input.salt == nullptr) Misuse("a lane without a salt");
  }
}

}  // namespace

void BcryptLanes(int cost, std::span<const LaneInput> inputs, std::span<HashBytes> outputs) {
  // Must come first: an empty call would wrap the kernel index below, and too many inputs would
  // overrun keys.
  CheckCall(cost, inputs, outputs);
  std::array<LaneKey, kMaxLanes> keys;
  for (std::size_t i = 0; i < inputs.size(); ++i) MakeLaneKey(inputs[i], keys[i]);
  LaneKernels()[inputs.size() - 1](cost, keys.data(), outputs.data());
  explicit_bzero(keys.data(), sizeof keys);
}

}  // namespace auth::detail
