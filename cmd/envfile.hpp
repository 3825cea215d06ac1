#pragma once

// The optional environment file ".env": variables it defines are added to the process
// environment, but never replace a variable the environment already lists.

#include <string>
#include <string_view>
#include <vector>

#include "internals/errors/error.hpp"

namespace envfile {

struct Entry {
  std::string name;
  std::string value;

  bool operator==(const Entry&) const = default;
};

// The definitions in `text` (a whole file, CR LF pairs included) in file order, expanded. A name
// may come more than once; the last definition wins. A statement with an empty name is listed
// too, although it can never be set. Fails when any statement is malformed, and when "$"
// references would copy more text than the file's own size plus 1 MiB.
errors::Result<std::vector<Entry>> Parse(std::string_view text);

// Reads and parses the file at `path`, then sets every entry whose name the environment does not
// list yet. A file that cannot be read or is malformed sets nothing; a variable the system
// refuses (empty name, "=" in the name, a zero byte) is skipped. Writes nothing to the console.
errors::Result<void> Load(const std::string& path = ".env");

}  // namespace envfile
