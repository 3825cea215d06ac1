/*
 * Masks passwords in a copy of the connection string, leaving the input untouched. A string that
 * parses as a URI has its exact password spans replaced. Any other is searched by pattern, first
 * for password settings and then for text between a colon and an "@", since it may mix both forms.
 */
#include "internals/db/hide_password.hpp"

#include <algorithm>
#include <vector>

#include "internals/db/conn_string.hpp"

namespace db::detail {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::string_view kHiddenSetting = "password=xxxxx";
constexpr std::string_view kHiddenUserInfo = ":xxxxxx@";

std::string HideInUri(std::string_view s) {
  std::string out(s);
  const std::vector<Span> hide = UriPasswords(s);
  // Replaces from the back, because a mask of another length would shift the spans behind it; this
  // relies on ascending spans.
  for (auto it = hide.rbegin(); it != hide.rend(); ++it) {
    out.replace(it->begin, it->end - it->begin, kPasswordMask);
  }
  return out;
}

// Every "password" setting, with blanks around "=" or not, quoted or not, becomes "password=xxxxx".
std::string HideSettings(std::string_view s) {
  std::string out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Matches inside longer words too: "sslpassword=abc" becomes "sslpassword=xxxxx".
    size_t at = s.find("password", i);
    if (at == npos) break;
    size_t j = at + 8;
    while (j < n && IsSpace(s[j])) ++j;
    if (j >= n || s[j] != '=') {
      // Not followed by "=", so this is no setting: copy up to and including the "p" and search on
      // from the next character.
      out.append(s.substr(i, at + 1 - i));
      i = at + 1;
      continue;
    }
    ++j;
    while (j < n && IsSpace(s[j])) ++j;
    if (j < n && s[j] == '\'') {
      for (++j; j < n && s[j] != '\''; ++j) {
        // A backslash escapes the next character, so an escaped quote does not end the value.
        if (s[j] == '\\') ++j;
      }
      // Steps past the closing quote; an unclosed value, or a backslash at the very end, is cut
      // back to the string's length.
      j = std::min(j + 1, n);
    } else {
      for (; j < n && !IsSpace(s[j]); ++j) {
        if (s[j] == '\\') ++j;
      }
      j = std::min(j, n);
    }
    out.append(s.substr(i, at - i)).append(kHiddenSetting);
    i = j;
  }
  if (i < n) out.append(s.substr(i));
  return out;
}

// Every colon followed by text (no colon, no "@") up to an "@" becomes ":xxxxxx@".
std::string HideUserInfos(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && s[j] != ':' && s[j] != '@') ++j;
    if (j < s.size() && s[j] == '@' && j > i + 1) {
      out.append(kHiddenUserInfo);
      i = j + 1;
    } else {
      out.append(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace

std::string HidePassword(std::string_view conn, bool parses_as_uri) {
  if (parses_as_uri) return HideInUri(conn);
  std::string out(conn);
  // A URI libpq cannot read still has its password between the first colon and the "@".
  if (IsUri(conn)) {
    // Goes before the pattern passes, which would mask only what follows the last colon of a
    // password containing one.
    if (auto password = UriPassword(conn); password && password->end > password->begin) {
      out.replace(password->begin, password->end - password->begin, "xxxxxx");
    }
  }
  return HideUserInfos(HideSettings(out));
}

}  // namespace db::detail
