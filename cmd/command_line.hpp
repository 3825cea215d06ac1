#pragma once

// The command line. The service itself takes no arguments; two options only inform, and are
// answered before anything is read, connected or opened.

#include <span>

namespace command_line {

// Answers the arguments after the program name: --help (-h) prints the usage and every setting,
// --version (-V) the version and revision, both on standard output with status 0; anything else
// prints the usage on standard error with status 2. Returns the exit status.
int Answer(std::span<const char* const> arguments);

}  // namespace command_line
