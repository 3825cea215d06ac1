#include "internals/db/conninfo.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>

namespace db::detail {
namespace {

constexpr std::string_view kStatementCacheCapacity = "statement_cache_capacity";
constexpr std::string_view kDescriptionCacheCapacity = "description_cache_capacity";
constexpr std::string_view kDefaultQueryExecMode = "default_query_exec_mode";
constexpr std::string_view kQueryExecModes[] = {"cache_statement", "cache_describe",
                                                "describe_exec", "exec", "simple_protocol"};
constexpr std::string_view kTimeZoneKeywords[] = {"time_zone", "TimeZone", "timezone"};
constexpr std::string_view kHiddenUriPassword = "xxxxx";
constexpr std::string_view kHiddenSetting = "password=xxxxx";
constexpr std::string_view kHiddenUserInfo = ":xxxxxx@";
constexpr auto npos = std::string_view::npos;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsUri(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

bool IsPasswordKeyword(std::string_view keyword) {
  return keyword == "password" || keyword == "sslpassword";
}

bool IsTimeZoneKeyword(std::string_view keyword) {
  return std::find(std::begin(kTimeZoneKeywords), std::end(kTimeZoneKeywords), keyword) !=
         std::end(kTimeZoneKeywords);
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// One setting as written in the string; [begin, end) is where it stands.
struct Setting {
  std::string keyword;
  std::string value;
  size_t begin;
  size_t end;
};

struct Span {
  size_t begin;
  size_t end;
};

// The keyword/value settings of `s`, read the way libpq reads them, up to the first syntax error
// (libpq then reports it).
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
    if (i >= n || s[i] != '=') break;
    ++i;
    while (i < n && IsSpace(s[i])) ++i;
    std::string value;
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\') {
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
    settings.push_back({std::move(keyword), std::move(value), begin, i});
  }
  return settings;
}

// The user information of a URI ("user:password"), found the way libpq finds it: before an '@'
// that comes before any '/'. Empty when there is none.
Span UserInfo(std::string_view s) {
  const size_t start = s.find("://") + 3;
  size_t p = start;
  while (p < s.size() && s[p] != '@' && s[p] != '/') ++p;
  if (p < s.size() && s[p] == '@') return {start, p};
  return {start, start};
}

// The password part of a URI's user information, if it has one.
std::optional<Span> UriPassword(std::string_view s) {
  Span user = UserInfo(s);
  size_t colon = s.substr(0, user.end).find(':', user.begin);
  if (user.begin == user.end || colon == npos) return std::nullopt;
  return Span{colon + 1, user.end};
}

// The parameters of a URI's query, split at '&'.
std::vector<Span> QueryParts(std::string_view s) {
  std::vector<Span> parts;
  Span user = UserInfo(s);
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int high = HexValue(s[i + 1]);
    int low = HexValue(s[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The query settings of a URI whose key and value libpq would accept.
std::vector<Setting> ReadUriQuery(std::string_view s) {
  std::vector<Setting> settings;
  for (Span part : QueryParts(s)) {
    std::string_view text = s.substr(part.begin, part.end - part.begin);
    size_t eq = text.find('=');
    if (eq == npos || text.find('=', eq + 1) != npos) continue;
    auto keyword = PercentDecode(text.substr(0, eq));
    auto value = PercentDecode(text.substr(eq + 1));
    if (!keyword || !value) continue;
    settings.push_back({std::move(*keyword), std::move(*value), part.begin, part.end});
  }
  return settings;
}

const std::set<std::string, std::less<>>& LibpqKeywords() {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> names;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse("", &error);
    for (auto* option = options; option && option->keyword; ++option) names.insert(option->keyword);
    PQconninfoFree(options);
    PQfreemem(error);
    return names;
  }();
  return keywords;
}

enum class Role { Libpq, Client, TimeZone, RunTime };

Role RoleOf(std::string_view keyword, bool uri) {
  if (keyword == kStatementCacheCapacity || keyword == kDescriptionCacheCapacity ||
      keyword == kDefaultQueryExecMode) {
    return Role::Client;
  }
  if (IsTimeZoneKeyword(keyword)) return Role::TimeZone;
  // libpq rejects an empty keyword itself; "ssl=true" is its own URI shorthand.
  if (keyword.empty() || LibpqKeywords().contains(keyword) || (uri && keyword == "ssl")) {
    return Role::Libpq;
  }
  return Role::RunTime;
}

// `s` without the settings that libpq must not see.
std::string WithoutSettings(std::string_view s, bool uri, const std::vector<Setting>& taken) {
  auto is_taken = [&](size_t begin) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const Setting& setting) { return setting.begin == begin; });
  };
  if (!uri) {
    std::string out(s);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      out.replace(it->begin, it->end - it->begin, " ");
    }
    if (std::all_of(out.begin(), out.end(), IsSpace)) out.clear();
    return out;
  }
  std::vector<Span> parts = QueryParts(s);
  if (parts.empty() || taken.empty()) return std::string(s);
  std::string out(s.substr(0, parts.front().begin - 1));
  std::string query;
  bool first = true;
  for (Span part : parts) {
    if (is_taken(part.begin)) continue;
    if (!first) query += '&';
    query.append(s.substr(part.begin, part.end - part.begin));
    first = false;
  }
  if (!first) out += "?" + query;
  return out;
}

// "-c name=value" as the server splits its options: blanks and backslashes escaped.
std::string RunTimeOption(std::string_view name, std::string_view value) {
  std::string out = "-c ";
  for (char c : std::string(name) + "=" + std::string(value)) {
    if (IsSpace(c) || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The value for the run-time parameter "timezone": the text after the first "time_zone=",
// "TimeZone=" or "timezone=" up to the next "&", blank or the end; the decoded value when that is
// where a setting stands.
std::optional<std::string> TimeZone(std::string_view s, const std::vector<Setting>& settings) {
  size_t at = npos;
  size_t length = 0;
  for (std::string_view keyword : kTimeZoneKeywords) {
    size_t found = s.find(std::string(keyword) + "=");
    if (found < at) {
      at = found;
      length = keyword.size() + 1;
    }
  }
  for (const Setting& setting : settings) {
    if (IsTimeZoneKeyword(setting.keyword) && (at == npos || setting.begin == at)) {
      return setting.value;
    }
  }
  if (at == npos) return std::nullopt;
  size_t end = s.find_first_of("& ", at + length);
  return std::string(s.substr(at + length, end == npos ? npos : end - at - length));
}

// A capacity as an unsigned 32-bit decimal number; the error text otherwise.
std::optional<std::string> ParseCapacity(std::string_view text, std::size_t& capacity) {
  bool digits = !text.empty() &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return "parsing \"" + std::string(text) + "\": invalid syntax";
  std::uint64_t value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || value > UINT32_MAX) {
    return "parsing \"" + std::string(text) + "\": value out of range";
  }
  capacity = static_cast<std::size_t>(value);
  return std::nullopt;
}

// Every password value that the string carries, as written and decoded, so that no message shows
// it even where libpq echoes a piece of the string.
std::vector<std::string> Secrets(std::string_view s, bool uri, const std::vector<Setting>& settings,
                                 const PQconninfoOption* parsed) {
  std::vector<std::string> secrets;
  for (const Setting& setting : settings) {
    if (IsPasswordKeyword(setting.keyword)) secrets.push_back(setting.value);
  }
  for (auto* option = parsed; option && option->keyword; ++option) {
    if (option->val && IsPasswordKeyword(option->keyword)) secrets.emplace_back(option->val);
  }
  if (uri) {
    std::vector<std::string_view> raw;
    if (auto password = UriPassword(s)) {
      raw.push_back(s.substr(password->begin, password->end - password->begin));
    }
    for (Span part : QueryParts(s)) {
      std::string_view text = s.substr(part.begin, part.end - part.begin);
      size_t eq = text.find('=');
      if (eq != npos && IsPasswordKeyword(PercentDecode(text.substr(0, eq)).value_or(""))) {
        raw.push_back(text.substr(eq + 1));
      }
    }
    for (std::string_view value : raw) {
      secrets.emplace_back(value);
      if (auto decoded = PercentDecode(value)) secrets.push_back(*decoded);
    }
  }
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  // Longest first, so that a password containing another one is hidden whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string HideInUri(std::string_view s) {
  std::string out(s);
  std::vector<Span> hide;
  if (auto password = UriPassword(s)) hide.push_back(*password);
  for (Span part : QueryParts(s)) {
    std::string_view text = s.substr(part.begin, part.end - part.begin);
    size_t eq = text.find('=');
    if (eq != npos && IsPasswordKeyword(PercentDecode(text.substr(0, eq)).value_or(""))) {
      hide.push_back({part.begin + eq + 1, part.end});
    }
  }
  for (auto it = hide.rbegin(); it != hide.rend(); ++it) {
    out.replace(it->begin, it->end - it->begin, kHiddenUriPassword);
  }
  return out;
}

// Every "password" setting, with blanks around "=" or not, quoted or not, becomes "password=xxxxx".
std::string HideSettings(std::string_view s) {
  std::string out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t at = s.find("password", i);
    if (at == npos) break;
    size_t j = at + 8;
    while (j < n && IsSpace(s[j])) ++j;
    if (j >= n || s[j] != '=') {
      out.append(s.substr(i, at + 1 - i));
      i = at + 1;
      continue;
    }
    ++j;
    while (j < n && IsSpace(s[j])) ++j;
    if (j < n && s[j] == '\'') {
      for (++j; j < n && s[j] != '\''; ++j) {
        if (s[j] == '\\') ++j;
      }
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
    if (auto password = UriPassword(conn); password && password->end > password->begin) {
      out.replace(password->begin, password->end - password->begin, "xxxxxx");
    }
  }
  return HideUserInfos(HideSettings(out));
}

std::string Settings::ParseError(std::string_view reason, std::string_view underlying) const {
  std::string text = "cannot parse `" + hidden + "`: " + Scrub(reason);
  if (!underlying.empty()) text += " (" + Scrub(underlying) + ")";
  return text;
}

std::string Settings::Scrub(std::string_view text) const {
  std::string out(text);
  if (!original.empty() && original != hidden) ReplaceAll(out, original, hidden);
  for (const std::string& secret : secrets) ReplaceAll(out, secret, kHiddenUriPassword);
  return out;
}

errors::Result<Settings> ParseConnString(std::string_view conn) {
  const bool uri = IsUri(conn);
  std::vector<Setting> settings = uri ? ReadUriQuery(conn) : ReadKeywordValue(conn);
  std::vector<Setting> taken;
  for (const Setting& setting : settings) {
    if (RoleOf(setting.keyword, uri) != Role::Libpq) taken.push_back(setting);
  }

  Settings out;
  out.uri = uri;
  out.original = std::string(conn);
  out.conninfo = WithoutSettings(conn, uri, taken);
  char* libpq_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(out.conninfo.c_str(), &libpq_error);
  std::string underlying = libpq_error ? std::string(TrimRight(libpq_error)) : "out of memory";
  PQfreemem(libpq_error);
  out.hidden = HidePassword(conn, uri && parsed != nullptr);
  out.secrets = Secrets(conn, uri, settings, parsed);
  if (parsed == nullptr) {
    return errors::Fail(out.ParseError(
        uri ? "failed to parse as URL" : "failed to parse as keyword/value", underlying));
  }
  std::string options;
  bool has_options = false;
  for (auto* option = parsed; option->keyword; ++option) {
    if (option->val && std::string_view(option->keyword) == "options") {
      options = option->val;
      has_options = true;
    }
  }
  PQconninfoFree(parsed);

  std::vector<std::pair<std::string, std::string>> run_time;
  for (const Setting& setting : taken) {
    std::string_view keyword = setting.keyword;
    if (keyword == kStatementCacheCapacity || keyword == kDescriptionCacheCapacity) {
      std::size_t capacity = 0;
      if (auto error = ParseCapacity(setting.value, capacity)) {
        return errors::Fail(out.ParseError("cannot parse " + setting.keyword, *error));
      }
      if (keyword == kStatementCacheCapacity) out.statement_cache_capacity = capacity;
    } else if (keyword == kDefaultQueryExecMode) {
      if (std::find(std::begin(kQueryExecModes), std::end(kQueryExecModes), setting.value) ==
          std::end(kQueryExecModes)) {
        return errors::Fail(out.ParseError("invalid default_query_exec_mode"));
      }
    } else if (RoleOf(keyword, uri) == Role::RunTime) {
      std::erase_if(run_time, [&](const auto& param) { return param.first == keyword; });
      run_time.emplace_back(setting.keyword, setting.value);
    }
  }
  if (auto zone = TimeZone(conn, settings)) run_time.emplace_back("timezone", *zone);

  if (!run_time.empty()) {
    if (!has_options) {
      const char* env = std::getenv("PGOPTIONS");
      if (env != nullptr) options = env;
    }
    for (const auto& [name, value] : run_time) {
      if (!options.empty()) options += ' ';
      options += RunTimeOption(name, value);
    }
    out.options = options;
  }
  return out;
}

}  // namespace db::detail
