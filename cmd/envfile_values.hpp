#pragma once

// The processing of a value after its extent in the file is known: escapes, the comment of an
// unquoted value, and "$" references.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"

namespace envfile::detail {

// The latest value defined above for a reference's name; empty when there is none.
using Lookup = std::function<std::string_view(std::string_view name)>;

// A double-quoted value's escapes: first \n and \r, then every other backslash pair but one before
// "$" becomes its second character.
std::string Unescape(std::string_view quoted);

// An unquoted value from its first character to the end of its line: made valid UTF-8, cut before
// the last "#" that follows a blank, blanks trimmed from both ends.
std::string UnquotedText(std::string_view line);

// `value` with its "$" references replaced. `budget` is how many bytes replacements may still
// copy; expansion fails rather than copy more.
errors::Result<std::string> Expand(std::string_view value, const Lookup& lookup,
                                   std::size_t& budget);

}  // namespace envfile::detail
