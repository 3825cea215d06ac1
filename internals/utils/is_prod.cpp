/*
 * Reads the process environment on each call; an unset APP_ENV means false.
 */
#include "internals/utils/is_prod.hpp"

#include <cstdlib>
#include <string_view>

namespace utils {

bool IsProd() {
  const char* env = std::getenv("APP_ENV");
  return env != nullptr && std::string_view(env) == "production";
}

}  // namespace utils
