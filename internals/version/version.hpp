#pragma once

// What this binary is: the version (the newest heading of CHANGELOG.md) and the git revision it
// was built from ("unknown" when built outside a git checkout).

#include <string_view>

namespace version {

std::string_view Number();
std::string_view Revision();

}  // namespace version
