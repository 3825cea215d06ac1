#include "internals/db/conninfo.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "internals/db/conn_string.hpp"
#include "internals/db/hide_password.hpp"

namespace db::detail {
namespace {

constexpr std::string_view kStatementCacheCapacity = "statement_cache_capacity";
constexpr std::string_view kDescriptionCacheCapacity = "description_cache_capacity";
constexpr std::string_view kDefaultQueryExecMode = "default_query_exec_mode";
constexpr std::pair<std::string_view, QueryExecMode> kQueryExecModes[] = {
    {"cache_statement", QueryExecMode::CacheStatement},
    {"cache_describe", QueryExecMode::CacheDescribe},
    {"describe_exec", QueryExecMode::DescribeExec},
    {"exec", QueryExecMode::Exec},
    {"simple_protocol", QueryExecMode::SimpleProtocol}};
constexpr std::string_view kTimeZoneKeywords[] = {"time_zone", "TimeZone", "timezone"};
constexpr std::string_view kDefaultHost = "localhost";
constexpr auto npos = std::string_view::npos;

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
                       [&](const Setting& setting) { return setting.place.begin == begin; });
  };
  if (!uri) {
    std::string out;
    size_t kept = 0;
    for (const Setting& setting : taken) {
      out.append(s.substr(kept, setting.place.begin - kept)).append(" ");
      kept = setting.place.end;
    }
    out.append(s.substr(kept));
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
    if (IsTimeZoneKeyword(setting.keyword) && (at == npos || setting.place.begin == at)) {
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
  if (!digits) return "\"" + std::string(text) + "\" is not a decimal number";
  std::uint64_t value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || value > UINT32_MAX) {
    return "\"" + std::string(text) + "\" is larger than 4294967295";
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
    for (Span password : UriPasswords(s)) {
      std::string_view value = s.substr(password.begin, password.end - password.begin);
      secrets.emplace_back(value);
      if (auto decoded = PercentDecodeLikeLibpq(value)) secrets.push_back(*decoded);
    }
  }
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  // Longest first, so that a password containing another one is hidden whole.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

// The keywords that the connection string, a service entry or a PG* variable give a value. libpq
// merges those sources only on its way to connect: given an sslmode that does not exist, it merges
// them, refuses the settings before any I/O, and the merged settings can be read back. The
// password keeps it from reading the password file for nothing. Nullopt when that did not work.
std::optional<std::set<std::string, std::less<>>> KeywordsSet(const std::string& conninfo) {
  const char* keywords[] = {"dbname", "password", "sslmode", nullptr};
  const char* values[] = {conninfo.c_str(), "-", "-", nullptr};
  PGconn* probe = PQconnectStartParams(keywords, values, 1);
  if (probe == nullptr) return std::nullopt;  // out of memory
  std::optional<std::set<std::string, std::less<>>> set;
  // A probe that got further than the settings is not to be trusted either.
  if (PQstatus(probe) == CONNECTION_BAD) {
    set.emplace();
    PQconninfoOption* options = PQconninfo(probe);
    for (auto* option = options; option && option->keyword; ++option) {
      if (option->val && *option->val) set->insert(option->keyword);
    }
    PQconninfoFree(options);
  }
  PQfinish(probe);
  return set;
}

// What the service sets where no source does: the connection is given up when the server does not
// answer, rather than after the system's own limits (minutes; a quarter of an hour for data sent
// and never acknowledged). A host that does not answer costs a new connection 2 s (libpq's least)
// before the next host in the list is tried, so that with several hosts a silent one leaves a
// request most of its DATABASE_TIMEOUT for the next.
std::vector<std::pair<std::string, std::string>> Fallbacks(std::chrono::milliseconds timeout) {
  return {{"connect_timeout", "2"},
          {"keepalives_idle", "5"},
          {"keepalives_interval", "2"},
          {"keepalives_count", "3"},
          {"tcp_user_timeout", std::to_string(timeout.count())}};
}

using RunTimeParameters = std::vector<std::pair<std::string, std::string>>;

// Has libpq parse what is left for it, and hides the password for messages. The "options" the
// settings carry (nullopt when they carry none), or the parse error.
errors::Result<std::optional<std::string>> ParseForLibpq(Settings& out, std::string_view conn,
                                                         const std::vector<Setting>& settings) {
  char* libpq_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(out.conninfo.c_str(), &libpq_error);
  std::string underlying = libpq_error ? std::string(TrimRight(libpq_error)) : "out of memory";
  PQfreemem(libpq_error);
  out.hidden = HidePassword(conn, out.uri && parsed != nullptr);
  out.secrets = Secrets(conn, out.uri, settings, parsed);
  if (parsed == nullptr) {
    return errors::Fail(out.ParseError(
        out.uri ? "failed to parse as URL" : "failed to parse as keyword/value", underlying));
  }
  std::optional<std::string> options;
  for (auto* option = parsed; option->keyword; ++option) {
    if (option->val && std::string_view(option->keyword) == "options") options = option->val;
  }
  PQconninfoFree(parsed);
  return options;
}

// Takes in the client's own keywords and collects the run-time parameters among `taken`.
errors::Result<RunTimeParameters> ApplyClientSettings(Settings& out,
                                                      const std::vector<Setting>& taken) {
  RunTimeParameters run_time;
  for (const Setting& setting : taken) {
    std::string_view keyword = setting.keyword;
    if (keyword == kStatementCacheCapacity || keyword == kDescriptionCacheCapacity) {
      std::size_t capacity = 0;
      if (auto error = ParseCapacity(setting.value, capacity)) {
        return errors::Fail(out.ParseError("cannot parse " + setting.keyword, *error));
      }
      if (keyword == kStatementCacheCapacity) out.statement_cache_capacity = capacity;
    } else if (keyword == kDefaultQueryExecMode) {
      auto mode = std::find_if(std::begin(kQueryExecModes), std::end(kQueryExecModes),
                               [&](const auto& known) { return known.first == setting.value; });
      if (mode == std::end(kQueryExecModes)) {
        return errors::Fail(out.ParseError("invalid default_query_exec_mode"));
      }
      out.query_exec_mode = mode->second;
    } else if (RoleOf(keyword, out.uri) == Role::RunTime) {
      std::erase_if(run_time, [&](const auto& param) { return param.first == keyword; });
      run_time.emplace_back(setting.keyword, setting.value);
    }
  }
  return run_time;
}

// The "options" for libpq: those of the settings, or else PGOPTIONS, followed by a "-c" for
// each run-time parameter.
std::string WithRunTimeParameters(std::optional<std::string> options,
                                  const RunTimeParameters& run_time) {
  if (!options) {
    const char* env = std::getenv("PGOPTIONS");
    options = env != nullptr ? env : "";
  }
  for (const auto& [name, value] : run_time) {
    if (!options->empty()) *options += ' ';
    *options += RunTimeOption(name, value);
  }
  return *options;
}

}  // namespace

std::string Settings::ParseError(std::string_view reason, std::string_view underlying) const {
  std::string text = "cannot parse `" + hidden + "`: " + Scrub(reason);
  if (!underlying.empty()) text += " (" + Scrub(underlying) + ")";
  return text;
}

std::string Settings::Scrub(std::string_view text) const {
  std::string out(text);
  if (!original.empty() && original != hidden) ReplaceAll(out, original, hidden);
  for (const std::string& secret : secrets) ReplaceAll(out, secret, kPasswordMask);
  return out;
}

errors::Result<Settings> ParseConnString(std::string_view conn,
                                         std::chrono::milliseconds database_timeout) {
  Settings out;
  out.uri = IsUri(conn);
  out.original = std::string(conn);
  const std::vector<Setting> settings = out.uri ? ReadUriQuery(conn) : ReadKeywordValue(conn);
  std::vector<Setting> taken;
  for (const Setting& setting : settings) {
    if (RoleOf(setting.keyword, out.uri) != Role::Libpq) taken.push_back(setting);
  }
  out.conninfo = WithoutSettings(conn, out.uri, taken);

  auto options = ParseForLibpq(out, conn, settings);
  if (!options) return std::unexpected(options.error());
  auto run_time = ApplyClientSettings(out, taken);
  if (!run_time) return std::unexpected(run_time.error());
  if (auto zone = TimeZone(conn, settings)) run_time->emplace_back("timezone", *zone);
  if (!run_time->empty()) out.options = WithRunTimeParameters(std::move(*options), *run_time);
  if (auto set = KeywordsSet(out.conninfo)) {
    if (!set->contains("host") && !set->contains("hostaddr")) out.default_host = kDefaultHost;
    for (auto& [keyword, value] : Fallbacks(database_timeout)) {
      if (!set->contains(keyword)) out.fallbacks.emplace_back(std::move(keyword), std::move(value));
    }
  }
  return out;
}

}  // namespace db::detail
