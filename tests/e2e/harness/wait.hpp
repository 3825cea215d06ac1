#pragma once

#include <chrono>
#include <thread>

namespace e2e {

// Polls `done` until it holds or `patience` has passed; whether it held. Tests wait on conditions
// this way, with patience to spare on a busy machine, rather than sleep for a guessed time.
template <class Condition>
bool Eventually(Condition done, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace e2e
