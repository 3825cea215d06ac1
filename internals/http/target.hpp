#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"

namespace http {

// A request target taken apart: origin form ("/a/b?q"), absolute form ("http://host/a?q") or "*".
struct Target {
  std::string path;                      // percent-decoded
  std::optional<std::string> raw_query;  // as received; absent when there is no "?"
  std::string scheme_host;               // "http://host" for the absolute form
};

// Fails for a target that is none of the forms above or holds a bad percent-escape.
errors::Result<Target> ParseTarget(std::string_view target);

// Decodes %XX escapes; fails on "%" not followed by two hexadecimal digits.
errors::Result<std::string> PercentDecodePath(std::string_view text);

}  // namespace http
