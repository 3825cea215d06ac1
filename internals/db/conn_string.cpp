/*
 * Finds settings and passwords inside a connection string and gives their positions as offsets
 * into the caller's string, so that pieces can be cut out there. Keyword/value text is scanned in
 * one pass. For a URI the user information is located first, because the search for the query's
 * "?" starts behind it. The query is then split at "&", and keys are percent-decoded before they
 * are compared or returned.
 */
#include "internals/db/conn_string.hpp"

#include "internals/text/text.hpp"

namespace db::detail {
namespace {

constexpr auto npos = std::string_view::npos;

}  // namespace

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsUri(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

bool IsPasswordKeyword(std::string_view keyword) {
  return keyword == "password" || keyword == "sslpassword";
}

std::vector<Setting> ReadKeywordValue(std::string_view s) {
  std::vector<Setting> settings;
  size_t i = 0;
  const size_t n = s.size();
  for (;;) {
    while (i < n && IsSpace(s[i])) ++i;
    if (i >= n) break;
    const size_t begin = i;
    while (i < n && s[i] != '=' && !IsSpace(s[i])) ++i;
    std::string keyword(s.substr(begin, i - begin));
    while (i < n && IsSpace(s[i])) ++i;
    // A keyword without "=" ends the scan, but earlier settings stay: "host=h port" gives host
    // alone.
    if (i >= n || s[i] != '=') break;
    ++i;
    while (i < n && IsSpace(s[i])) ++i;
    std::string value;
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\') {
          // The character after a backslash is taken literally, so an escaped quote does not close
          // the value.
          if (++i < n) value += s[i++];
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += s[i++];
        }
      }
      if (!closed) break;
    } else {
      while (i < n && !IsSpace(s[i])) {
        if (s[i] == '\\') {
          if (++i < n) value += s[i++];
        } else {
          value += s[i++];
        }
      }
    }
    // For "a = 'x'" the place is {0, 7}: keyword, blanks around "=" and both quotes included.
    settings.push_back({std::move(keyword), std::move(value), {begin, i}});
  }
  return settings;
}

Span UserInfo(std::string_view s) {
  const size_t start = s.find("://") + 3;
  size_t p = start;
  while (p < s.size() && s[p] != '@' && s[p] != '/') ++p;
  if (p < s.size() && s[p] == '@') return {start, p};
  return {start, start};
}

std::optional<Span> UriPassword(std::string_view s) {
  Span user = UserInfo(s);
  // Cutting at user.end keeps the colon of a port out of the search. The first colon splits, so a
  // password may contain others; "u:" gives an empty span, not nullopt.
  size_t colon = s.substr(0, user.end).find(':', user.begin);
  if (user.begin == user.end || colon == npos) return std::nullopt;
  return Span{colon + 1, user.end};
}

std::vector<Span> QueryParts(std::string_view s) {
  std::vector<Span> parts;
  Span user = UserInfo(s);
  // Starting behind the "@" keeps a "?" in the password from opening the query.
  size_t question = s.find('?', user.begin == user.end ? user.begin : user.end + 1);
  if (question == npos) return parts;
  for (size_t begin = question + 1;;) {
    size_t amp = s.find('&', begin);
    parts.push_back({begin, amp == npos ? s.size() : amp});
    if (amp == npos) break;
    begin = amp + 1;
  }
  return parts;
}

std::vector<Span> UriPasswords(std::string_view s) {
  std::vector<Span> passwords;
  if (auto password = UriPassword(s)) passwords.push_back(*password);
  for (Span part : QueryParts(s)) {
    std::string_view text = s.substr(part.begin, part.end - part.begin);
    size_t eq = text.find('=');
    // The key is decoded first, so "pass%77ord" counts as "password".
    if (eq != npos && IsPasswordKeyword(PercentDecodeLikeLibpq(text.substr(0, eq)).value_or(""))) {
      passwords.push_back({part.begin + eq + 1, part.end});
    }
  }
  return passwords;
}

std::optional<std::string> PercentDecodeLikeLibpq(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int high = text::HexValue(s[i + 1]);
    int low = text::HexValue(s[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    // "%41" becomes 4 * 16 + 1 = 65, "A".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::vector<Setting> ReadUriQuery(std::string_view s) {
  std::vector<Setting> settings;
  for (Span part : QueryParts(s)) {
    std::string_view text = s.substr(part.begin, part.end - part.begin);
    size_t eq = text.find('=');
    // A part with no "=" or a second one is skipped, and reading goes on with the next part.
    if (eq == npos || text.find('=', eq + 1) != npos) continue;
    auto keyword = PercentDecodeLikeLibpq(text.substr(0, eq));
    auto value = PercentDecodeLikeLibpq(text.substr(eq + 1));
    if (!keyword || !value) continue;
    settings.push_back({std::move(*keyword), std::move(*value), part});
  }
  return settings;
}

}  // namespace db::detail
