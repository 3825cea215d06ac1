#pragma once

#include <array>
#include <string_view>

#include "internals/auth/eksblowfish_kernel.hpp"

// The code paths BcryptLanes can take, each the kernel built with its own instructions.
namespace auth::detail {

struct CpuPathKernels {
  std::string_view name;
  bool (*runnable)();                    // whether this CPU has the instructions it uses
  std::array<LanesFn, kMaxLanes> lanes;  // lanes[n - 1] runs n lanes
};

// Shifts and masks only: any x86-64.
const CpuPathKernels& PortablePath();

}  // namespace auth::detail
