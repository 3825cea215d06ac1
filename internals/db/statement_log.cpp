/*
 * Decides whether a finished statement gets a console record and builds that record's text. Trace
 * measures the elapsed time, Location, ShownSQL and Milliseconds prepare the pieces, and
 * ErrorRecord or SlowRecord joins them with terminal colours. LogError takes the shorter path
 * through MessageRecord. Both end in Emit, whose lock covers only the write, since the text is
 * built before it is taken.
 */
#include "internals/db/statement_log.hpp"

#include "internals/db/placeholders.hpp"
#include "internals/db/statement_records.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "internals/log/logger.hpp"
#include "internals/text/text.hpp"

namespace db::detail {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kBoldRed = "\x1b[31;1m";
constexpr std::string_view kBoldBlue = "\x1b[34;1m";
constexpr std::string_view kBoldMagenta = "\x1b[35;1m";
// The 200ms is spelled out here, not derived from kSlowThreshold, so the two have to be changed
// together.
constexpr std::string_view kSlowHeading = "SLOW SQL >= 200ms";

std::mutex output_lock;

void Emit(const std::string& record) {
  std::lock_guard lock(output_lock);
  logger::WriteAll(STDOUT_FILENO, record);
}

// Every record starts on a fresh line after an empty one, then the date and time.
std::string Frame(std::time_t when, std::string_view body) {
  return "\r\n" + logger::Record(when, body);
}

std::string RowCount(std::int64_t rows) {
  // Keeps "no count reported" apart from a real count of zero, which is shown as 0.
  return rows == kNoRowCount ? "-" : std::to_string(rows);
}

void AppendHexDigits(std::string& out, unsigned char byte) {
  out += text::HexByte(byte);
}

// A control byte of a value as an escape, so that a record is always the lines its layout gives
// and no terminal sequence reaches the console.
void AppendEscaped(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\x";
      AppendHexDigits(out, byte);
  }
}

// A text argument in single quotes with its quotes doubled, its control characters escaped (C0,
// DEL, and the C1 controls U+0080 to U+009F, which some terminals obey too) and only its first
// kShownValueBytes bytes shown.
void AppendShownText(std::string& out, std::string_view value) {
  const std::string_view shown = value.substr(0, kShownValueBytes);
  out += '\'';
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto byte = static_cast<unsigned char>(shown[i]);
    // Past the last shown byte this is 0, which lies outside 0x80 to 0x9f, so a 0xc2 at the very
    // end is never taken for the start of a C1 control.
    const auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0u;
    if (byte == '\'') {
      out += "''";
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendEscaped(out, byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += "\\u00";
      AppendHexDigits(out, static_cast<unsigned char>(next));
      ++i;
    } else {
      out += shown[i];
    }
  }
  // A value of 300 bytes shows its first 256 and then "…(+44 bytes)" inside the closing quote. The
  // count is of bytes of the value, not of the escaped output.
  if (value.size() > shown.size()) {
    out += "…(+" + std::to_string(value.size() - shown.size()) + " bytes)";
  }
  out += '\'';
}

// Integers are written bare and texts quoted. For a secret the value is not read at all, so not
// even its length shows.
void AppendShown(std::string& out, const Arg& arg) {
  switch (arg.kind) {
    case Arg::Kind::Integer:
      out += arg.value;
      return;
    case Arg::Kind::Secret:
      out += "'[redacted]'";
      return;
    case Arg::Kind::Text:
      AppendShownText(out, arg.value);
      return;
  }
}

}  // namespace

std::string Location(const std::source_location& where) {
  if (where.line() == 0 || *where.file_name() == '\0') return "";
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

// Copies the SQL between placeholders and writes each argument in place of its number: "id = $1
// AND name = $2" with the integer 7 and the text it's gives "id = 7 AND name = 'it''s'". The
// placeholders have to come in ascending order, because each copy runs from `kept` to the next
// begin.
std::string ShownSQL(std::string_view sql, std::span<const Arg> args) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::size_t kept = 0;
  for (const Placeholder& placeholder : FindPlaceholders(sql)) {
    // Numbers count from 1. One without an argument, such as $3 with two arguments, stays in the
    // text as written: `kept` does not move, so the next copy includes it.
    if (placeholder.number < 1 || placeholder.number > args.size()) continue;
    out.append(sql.substr(kept, placeholder.begin - kept));
    AppendShown(out, args[placeholder.number - 1]);
    kept = placeholder.end;
  }
  out.append(sql.substr(kept));
  return out;
}

// Nanoseconds divided by 1e6, with three decimals: 1234567 ns gives "1.235".
std::string Milliseconds(std::chrono::nanoseconds elapsed) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(elapsed.count()) / 1e6);
  return text;
}

std::string ErrorRecord(std::time_t when, std::string_view location, std::string_view error,
                        std::string_view millis, std::int64_t rows, std::string_view sql) {
  std::string body;
  body.append(kBoldRed).append(location).append(" ");
  body.append(kBoldMagenta).append(error).append("\n");
  body.append(kReset).append(kYellow).append("[").append(millis).append("ms] ");
  body.append(kBoldBlue).append("[rows:").append(RowCount(rows)).append("]");
  // The colour is reset before the SQL, so this record needs no reset at its end.
  body.append(kReset).append(" ").append(sql);
  return Frame(when, body);
}

std::string SlowRecord(std::time_t when, std::string_view location, std::string_view millis,
                       std::int64_t rows, std::string_view sql) {
  std::string body;
  body.append(kGreen).append(location).append(" ");
  body.append(kYellow).append(kSlowHeading).append("\n");
  body.append(kReset).append(kBoldRed).append("[").append(millis).append("ms] ");
  body.append(kYellow).append("[rows:").append(RowCount(rows)).append("]");
  // The SQL itself is coloured here, so the closing reset is needed to keep the colour from
  // running into later output.
  body.append(kMagenta).append(" ").append(sql).append(kReset);
  return Frame(when, body);
}

std::string MessageRecord(std::time_t when, std::string_view location, std::string_view message) {
  std::string body;
  body.append(kMagenta).append(location).append("\n");
  body.append(kReset).append(kRed).append("[error] ").append(kReset).append(message);
  return Frame(when, body);
}

void Trace(StatementCounters& counters, const std::source_location& where, Clock::time_point start,
           std::int64_t rows, const errors::Error* error, std::string_view sql,
           std::span<const Arg> args) {
  // Taken before any text is built, so the cost of making the record is not counted as statement
  // time.
  auto elapsed = Clock::now() - start;
  // Failure is tested first: a statement that fails after 300 ms gets an error record and no slow
  // one. One that succeeds in exactly 200 ms gets neither.
  if (error != nullptr) {
    counters.failed.fetch_add(1, std::memory_order_relaxed);
    Emit(ErrorRecord(std::time(nullptr), Location(where), error->text, Milliseconds(elapsed), rows,
                     ShownSQL(sql, args)));
  } else if (elapsed > kSlowThreshold) {
    Emit(SlowRecord(std::time(nullptr), Location(where), Milliseconds(elapsed), rows,
                    ShownSQL(sql, args)));
  }
}

void LogError(const std::source_location& where, std::string_view message) {
  Emit(MessageRecord(std::time(nullptr), Location(where), message));
}

}  // namespace db::detail
