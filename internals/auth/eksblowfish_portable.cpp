#include "internals/auth/eksblowfish_paths.hpp"

namespace auth::detail {
namespace {

struct ShiftBytes {
  static std::size_t First(std::uint32_t x) { return x >> 24; }
  static std::size_t Second(std::uint32_t x) { return static_cast<std::uint8_t>(x >> 16); }
  static std::size_t Third(std::uint32_t x) { return static_cast<std::uint8_t>(x >> 8); }
  static std::size_t Fourth(std::uint32_t x) { return static_cast<std::uint8_t>(x); }
};

}  // namespace

const CpuPathKernels& PortablePath() {
  static constexpr CpuPathKernels kPath{
      .name = "portable", .runnable = [] { return true; }, .lanes = LanesTable<ShiftBytes>()};
  return kPath;
}

}  // namespace auth::detail
