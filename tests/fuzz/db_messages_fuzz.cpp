// The texts the data layer builds from what others wrote: libpq's messages about failed
// connections, and the statement log's shown SQL from a statement and its arguments.
// The input is split at the first two NUL bytes: statement, arguments (one per line), libpq
// message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internals/db/pg_error.hpp"
#include "internals/db/statement_log.hpp"
#include "internals/db/statement_records.hpp"

namespace {

std::string_view Next(std::string_view& input) {
  size_t end = input.find('\0');
  std::string_view part = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view sql = Next(input);
  std::string_view arg_lines = Next(input);
  std::string_view message = input;

  std::vector<db::detail::Arg> args;
  while (!arg_lines.empty()) {
    size_t end = arg_lines.find('\n');
    std::string_view line = arg_lines.substr(0, end);
    arg_lines.remove_prefix(end == std::string_view::npos ? arg_lines.size() : end + 1);
    auto kind = static_cast<db::detail::Arg::Kind>(args.size() % 3);
    args.push_back({std::string(line), kind});
  }
  std::string shown = db::detail::ShownSQL(sql, args);
  // Without parameters nothing is replaced.
  if (args.empty() && shown != sql) std::abort();

  db::detail::ConnectFailure("user", "database", message);
  db::detail::SettingsReason(message);
  return 0;
}
