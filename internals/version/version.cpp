#include "internals/version/version.hpp"

// Generated at every build; only this file is compiled again when the revision moves.
#include "build_info/build_info.hpp"

namespace version {

std::string_view Number() {
  return build_info::kVersion;
}

std::string_view Revision() {
  return build_info::kRevision;
}

}  // namespace version
