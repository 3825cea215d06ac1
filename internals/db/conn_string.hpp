#pragma once

// The syntax of connection strings as libpq reads them, for the few places where the client looks
// inside one itself: which settings stand where, and where a URI keeps its password.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db::detail {

bool IsSpace(char c);
// A connection URI rather than keyword/value settings.
bool IsUri(std::string_view s);
bool IsPasswordKeyword(std::string_view keyword);

// [begin, end) in a string.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// One setting as written in the string, `place` where it stands.
struct Setting {
  std::string keyword;
  std::string value;  // unquoted or decoded
  Span place;
};

// The keyword/value settings of `s`, read the way libpq reads them, up to the first syntax error
// (libpq then reports it).
std::vector<Setting> ReadKeywordValue(std::string_view s);
// The query settings of a URI whose key and value libpq would accept.
std::vector<Setting> ReadUriQuery(std::string_view s);

// The user information of a URI ("user:password"), found the way libpq finds it: before an "@"
// that comes before any "/". Empty when there is none.
Span UserInfo(std::string_view uri);
// The password part of a URI's user information, if it has one.
std::optional<Span> UriPassword(std::string_view uri);
// The parameters of a URI's query, split at "&".
std::vector<Span> QueryParts(std::string_view uri);
// Where a URI carries passwords, as written: the password of its user information and the value
// of every password parameter of its query.
std::vector<Span> UriPasswords(std::string_view uri);
// Percent-decoding as libpq does it; nothing for a malformed escape or "%00".
std::optional<std::string> PercentDecodeLikeLibpq(std::string_view s);

}  // namespace db::detail
