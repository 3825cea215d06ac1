#pragma once

#include <fstream>
#include <regex>
#include <string>

namespace e2e {

// The version as the newest heading of CHANGELOG.md gives it; the including test target defines
// AUTHSVC_SOURCE_DIR.
inline std::string ChangelogVersion() {
  std::ifstream changelog(std::string(AUTHSVC_SOURCE_DIR) + "/CHANGELOG.md");
  static const std::regex kHeading(R"(^## \[(\d+\.\d+\.\d+)\] - \d{4}-\d{2}-\d{2}$)");
  for (std::string line; std::getline(changelog, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kHeading)) return match[1];
  }
  return "";
}

}  // namespace e2e
