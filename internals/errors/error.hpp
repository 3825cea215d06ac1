#pragma once

#include <expected>
#include <string>
#include <utility>

namespace errors {

// A failure as a value. `text` is the exact message the user sees.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace errors
