/*
 * Reads settings from environment variables on top of the defaults in Settings. Read hands each
 * variable to ReadInto, which parses it and stores the result, and the first bad value ends the
 * reading with an error. Variables that envfile::Load adds count only if it ran earlier.
 */
#include "cmd/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace settings {
namespace {

struct Unit {
  std::string_view suffix;
  double milliseconds;
};
// Longest suffix first, so that "ms" is not read as "s".
constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}};

// An empty variable counts as unset. The view points into the environment itself, so use it before
// anything changes that variable.
std::optional<std::string_view> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// Applies `parse` to the variable when it is set; an error names the variable.
template <class T, class Parse>
errors::Result<void> ReadInto(const char* name, T& field, Parse parse) {
  auto text = Variable(name);
  // The field keeps its default.
  if (!text) return {};
  auto value = parse(*text);
  if (!value) {
    return errors::Fail(std::string(name) + "=\"" + std::string(*text) +
                        "\": " + value.error().text);
  }
  field = *value;
  return {};
}

}  // namespace

errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  for (const Unit& unit : kUnits) {
    if (!text.ends_with(unit.suffix)) continue;
    std::string_view number = text.substr(0, text.size() - unit.suffix.size());
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole number must be consumed, so "5 s" fails. from_chars also accepts "inf" and "nan",
    // hence isfinite, and the upper bound keeps llround within range. "1.5s" gives 1500 ms.
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(value) || value < 0 || value * unit.milliseconds > 1e12) {
      break;
    }
    return std::chrono::milliseconds(std::llround(value * unit.milliseconds));
  }
  return errors::Fail("not a duration such as 500ms, 5s or 1m");
}

errors::Result<Settings> Read() {
  Settings out;
  if (auto read = ReadInto("HASH_QUEUE_LIMIT", out.hash_queue_limit, ParseDuration); !read) {
    return std::unexpected(read.error());
  }
  return out;
}

}  // namespace settings
