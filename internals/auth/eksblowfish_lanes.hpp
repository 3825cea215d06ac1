#pragma once

#include <array>

#include "internals/auth/eksblowfish_kernel.hpp"

namespace auth::detail {

// The rounds for 1 to kMaxLanes lanes: entry n - 1 runs n lanes. They live in a file of their own
// so that every build configuration compiles them optimised.
const std::array<LanesFn, kMaxLanes>& LaneKernels();

}  // namespace auth::detail
