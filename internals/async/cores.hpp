#pragma once

#include <algorithm>
#include <thread>

namespace async {

// The cores this process may run on, at least one.
inline unsigned Cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace async
