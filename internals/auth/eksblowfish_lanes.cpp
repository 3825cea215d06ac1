#include "internals/auth/eksblowfish_lanes.hpp"

namespace auth::detail {
namespace {

// Byte 1 comes from the second-lowest byte register (%ah, %bh, %ch or %dh) in one instruction,
// where a shift and a zero extension take two. Shifts share two execution ports with the rest of
// the round, so one lane's chain is shorter and many lanes get more rounds through the ports.
// Measured at cost 10: about 2% faster at every lane count from one to six.
struct PortableBytes {
  [[gnu::always_inline]] static std::array<std::size_t, 4> Split(std::uint32_t x) {
    return {x >> 24, static_cast<std::uint8_t>(x >> 16), SecondLowest(x),
            static_cast<std::uint8_t>(x)};
  }

  [[gnu::always_inline]] static std::size_t SecondLowest(std::uint32_t x) {
#if defined(__x86_64__)
    std::size_t byte;
    asm("movzbl %h1, %k0" : "=R"(byte) : "Q"(x));  // Q: a register with an 8-bit high half
    return byte;
#else
    return static_cast<std::uint8_t>(x >> 8);
#endif
  }
};

}  // namespace

const std::array<LanesFn, kMaxLanes>& LaneKernels() {
  static constexpr std::array<LanesFn, kMaxLanes> kLanes = LanesTable<PortableBytes>();
  return kLanes;
}

}  // namespace auth::detail
