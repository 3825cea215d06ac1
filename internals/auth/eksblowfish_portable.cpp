/*
 * Builds the lane kernels with plain shifts and narrowing casts, so the path that PortablePath
 * returns can report itself runnable on every CPU.
 */
#include "internals/auth/eksblowfish_paths.hpp"

namespace auth::detail {
namespace {

struct ShiftBytes {
  [[gnu::always_inline]] static std::array<std::size_t, 4> Split(std::uint32_t x) {
    // Highest byte first: 0x11223344 gives 0x11, 0x22, 0x33, 0x44.
    return {x >> 24, static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 8),
            static_cast<std::uint8_t>(x)};
  }
};

}  // namespace

const CpuPathKernels& PortablePath() {
  static constexpr CpuPathKernels kPath{
      .name = "portable", .runnable = [] { return true; }, .lanes = LanesTable<ShiftBytes>()};
  return kPath;
}

}  // namespace auth::detail
