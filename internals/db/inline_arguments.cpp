/*
 * Builds the final statement in one pass, copying the text between placeholders and writing a
 * literal in place of each. The connection is needed for quoting, which follows its encoding and
 * string settings. The first argument that cannot be written ends the work with an error, and no
 * partial text is returned.
 */
#include "internals/db/inline_arguments.hpp"

#include <memory>

#include "internals/db/placeholders.hpp"

namespace db::detail {
namespace {

// libpq ends its messages with a newline, which would break up the error text.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

errors::Result<std::string> Literal(PGconn* conn, const Arg& arg, std::size_t number) {
  if (arg.kind == Arg::Kind::Integer) {
    // In parentheses when negative, so that a minus before the placeholder cannot make "--".
    return arg.value.starts_with('-') ? "(" + arg.value + ")" : arg.value;
  }
  const std::string which = "argument $" + std::to_string(number);
  // libpq would stop at the zero byte and quietly send a shorter text.
  if (arg.value.find('\0') != std::string::npos) {
    return errors::Fail("cannot send " + which +
                        " with the simple protocol: the text holds a zero byte, which an SQL "
                        "literal cannot carry");
  }
  // libpq allocates the literal, surrounding quotes included, and it must be released with
  // PQfreemem.
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeLiteral(conn, arg.value.data(), arg.value.size()), &PQfreemem);
  if (quoted == nullptr) {
    return errors::Fail("cannot write " + which +
                        " as an SQL literal: " + Trimmed(PQerrorMessage(conn)));
  }
  return std::string(quoted.get());
}

}  // namespace

errors::Result<std::string> InlineArguments(PGconn* conn, std::string_view sql,
                                            std::span<const Arg> args) {
  std::string out;
  // Where the text not yet copied begins; placeholders must therefore arrive in order of position,
  // though their numbers may repeat or run backwards.
  std::size_t copied = 0;
  for (const Placeholder& placeholder : FindPlaceholders(sql)) {
    out.append(sql.substr(copied, placeholder.begin - copied));
    // Checked before indexing, as $0 would wrap around to a huge index. With two arguments $3
    // fails, while an argument that no placeholder uses goes unreported.
    if (placeholder.number == 0 || placeholder.number > args.size()) {
      return errors::Fail(
          "the statement refers to " +
          std::string(sql.substr(placeholder.begin, placeholder.end - placeholder.begin)) +
          " but has " + std::to_string(args.size()) + " arguments");
    }
    auto literal = Literal(conn, args[placeholder.number - 1], placeholder.number);
    if (!literal) return literal;
    out += *literal;
    copied = placeholder.end;
  }
  // Copies the tail, or the whole statement when it has no placeholders.
  out.append(sql.substr(copied));
  return out;
}

}  // namespace db::detail
