/*
 * Turns environment variables into a Settings value, keeping the default where a variable is unset
 * or empty. Read passes each field through ReadInto, which looks up the variable, runs the parser
 * given for it and stores the result only on success. The parsers know nothing of variable names;
 * ReadInto adds the name and the offending text to their errors.
 */
#include "internals/settings/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internals/async/cores.hpp"
#include "internals/http/server.hpp"

namespace settings {
namespace {

struct Unit {
  std::string_view suffix;
  double milliseconds;
};
// Longest suffix first, so that "ms" is not read as "s".
constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}};

// The view points into the environment itself, so it holds only until that variable is changed.
std::optional<std::string_view> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// Applies `parse` to the variable when it is set; an error names the variable.
template <class T, class Parse>
errors::Result<void> ReadInto(const char* name, T& field, Parse parse) {
  auto text = Variable(name);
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
    // The number must use up all the text before the unit. from_chars also accepts "inf" and
    // "nan", and NaN would slip past both comparisons, hence isfinite. The 1e12 ceiling keeps the
    // product within llround's range.
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(value) || value < 0 || value * unit.milliseconds > 1e12) {
      break;
    }
    // "1.5s" gives 1500; "0.5ms" rounds up to 1 and passes, while "0.4ms" rounds to 0 and is
    // refused below.
    const auto duration = std::chrono::milliseconds(std::llround(value * unit.milliseconds));
    // A limit of nothing would refuse every request or end every connection at once.
    if (duration.count() == 0) return errors::Fail("a duration of zero is no limit to work within");
    return duration;
  }
  return errors::Fail("not a duration such as 500ms, 5s or 1m");
}

errors::Result<std::size_t> ParseSize(std::string_view text) {
  // The empty suffix matches any text, so it has to come last. "64MiB" gives 64 * 1048576 =
  // 67108864; "64MB" falls through to the empty suffix and fails on the leftover "MB".
  static constexpr std::pair<std::string_view, std::size_t> kSizeUnits[] = {
      {"GiB", std::size_t{1} << 30}, {"MiB", std::size_t{1} << 20}, {"KiB", 1024}, {"", 1}};
  for (const auto& [suffix, scale] : kSizeUnits) {
    if (!text.ends_with(suffix)) continue;
    std::string_view number = text.substr(0, text.size() - suffix.size());
    std::size_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Comparing with SIZE_MAX / scale catches an overflow before the multiplication below could
    // wrap round.
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        value > SIZE_MAX / scale) {
      break;
    }
    return value * scale;
  }
  return errors::Fail("not a size such as 65536, 512KiB or 64MiB");
}

errors::Result<std::size_t> ParseHeadsBudget(std::string_view text, unsigned event_loops) {
  // With 8 event loops "8" passes and "7" is refused, as is "0", which ParseSize itself accepts.
  auto size = ParseSize(text);
  if (!size) return size;
  // Each event loop keeps an equal share, and a share of nothing would be no limit at all.
  if (*size < event_loops) {
    return errors::Fail("less than one byte for each of the " + std::to_string(event_loops) +
                        " event loops is no limit at all");
  }
  return size;
}

errors::Result<std::string> ParseListenAddress(std::string_view text) {
  if (auto checked = http::CheckListenAddress(text); !checked) {
    return errors::Fail("not an address to listen on such as 127.0.0.1:9464 or :9464 (" +
                        checked.error().text + ")");
  }
  return std::string(text);
}

errors::Result<Settings> Read() {
  Settings out;
  auto heads_budget = [](std::string_view text) { return ParseHeadsBudget(text, async::Cores()); };
  // The whole list is built before the loop body runs, so the later variables are read even after
  // a bad one; the error returned is the first in this order.
  for (auto read : {ReadInto("HASH_QUEUE_LIMIT", out.hash_queue_limit, ParseDuration),
                    ReadInto("REQUEST_HEAD_TIMEOUT", out.head_timeout, ParseDuration),
                    ReadInto("REQUEST_BODY_TIMEOUT", out.body_pause, ParseDuration),
                    ReadInto("REPLY_STALL_TIMEOUT", out.reply_stall, ParseDuration),
                    ReadInto("DATABASE_TIMEOUT", out.database_timeout, ParseDuration),
                    ReadInto("UNFINISHED_HEADS_BUDGET", out.unfinished_heads_budget, heads_budget),
                    ReadInto("METRICS_ADDR", out.metrics_address, ParseListenAddress)}) {
    if (!read) return std::unexpected(read.error());
  }
  return out;
}

}  // namespace settings
