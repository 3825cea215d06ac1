#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Blowfish's initial state: the P-array (18 words) then the four S-boxes (256 words each), taken
// in that order from the hexadecimal digits of pi's fraction.
namespace auth::detail {

inline constexpr std::size_t kBlowfishPWords = 18;
inline constexpr std::size_t kBlowfishSBoxWords = 256;
inline constexpr std::size_t kBlowfishPiWords = kBlowfishPWords + 4 * kBlowfishSBoxWords;

extern const std::array<std::uint32_t, kBlowfishPiWords> kBlowfishPi;

}  // namespace auth::detail
