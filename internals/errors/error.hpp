#pragma once

#include <expected>
#include <string>
#include <utility>

namespace errors {

// A failure as a value. `text` is the exact message the user sees; `code`, where the failure's
// source gives one, is what a program can tell it by (the SQLSTATE of a database server's error).
struct Error {
  std::string text;
  std::string code = {};
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace errors
