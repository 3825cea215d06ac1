#pragma once

// The service's own operating settings, read from the environment after the environment file is
// loaded. Each has a default; a value that cannot be read stops the start.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"

namespace settings {

struct Settings {
  // HASH_QUEUE_LIMIT: new logins and registrations are answered 503 while the hashing work
  // already waiting would take longer than this.
  std::chrono::milliseconds hash_queue_limit = std::chrono::seconds(5);
};

errors::Result<Settings> Read();

// "1500ms", "5s", "1.5s", "2m": a non-negative number and a unit.
errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace settings
