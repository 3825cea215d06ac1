#pragma once

// The connection string as it may be shown: with its passwords hidden.

#include <string>
#include <string_view>

namespace db::detail {

// What stands in a shown connection string where a password was.
inline constexpr std::string_view kPasswordMask = "xxxxx";

// `conn` with its password hidden: in a URI the password part becomes "xxxxx"; otherwise every
// password setting becomes "password=xxxxx" and then every ":…@" becomes ":xxxxxx@".
std::string HidePassword(std::string_view conn, bool parses_as_uri);

}  // namespace db::detail
