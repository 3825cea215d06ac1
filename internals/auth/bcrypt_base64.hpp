#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internals/errors/error.hpp"

// bcrypt's own base-64: standard base-64 bit order over the alphabet below, without padding.
namespace auth::detail {

inline constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string EncodeBcrypt64(std::span<const std::uint8_t> bytes);

// The bits of a trailing partial byte are dropped. A byte outside the alphabet fails with
// "illegal base64 data at input byte N", N counted from the start of `text`.
errors::Result<std::vector<std::uint8_t>> DecodeBcrypt64(std::string_view text);

}  // namespace auth::detail
