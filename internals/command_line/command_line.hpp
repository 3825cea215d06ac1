#pragma once

// The command line. The service itself takes no arguments and ignores any it is given; two
// options only inform, and are answered before anything is read, connected or opened.

#include <optional>
#include <span>

namespace command_line {

// Answers the arguments after the program name when they are one of the two options: --help (-h)
// prints the usage and every setting, --version (-V) the version and revision, both on standard
// output; the exit status is then 0. Nothing for any other arguments: the service starts, and
// ignores them.
std::optional<int> Answer(std::span<const char* const> arguments);

}  // namespace command_line
