#pragma once

namespace utils {

// True exactly when APP_ENV is "production" (case-sensitive). Read at every call, so a value
// loaded from the environment file at start-up counts.
bool IsProd();

}  // namespace utils
