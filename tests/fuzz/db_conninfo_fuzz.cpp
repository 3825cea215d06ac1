// DATABASE_URL reading: any string is either settings or a parse error, and the string as shown
// has every "password=" setting hidden.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internals/db/conninfo.hpp"
#include "internals/db/hide_password.hpp"

namespace {

// Every "password=" in `text` is followed by the hidden value.
void CheckHidden(std::string_view text) {
  for (size_t at = text.find("password="); at != std::string_view::npos;
       at = text.find("password=", at + 1)) {
    if (text.substr(at + 9, 5) != "xxxxx") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view conn(reinterpret_cast<const char*>(data), size);
  if (conn.find('\0') != std::string_view::npos) return 0;  // environment values cannot hold one
  CheckHidden(db::detail::HidePassword(conn, false));
  db::detail::HidePassword(conn, true);
  auto settings = db::detail::ParseConnString(conn);
  // A string that is not a URI is shown with every password setting hidden.
  if (settings && !conn.starts_with("postgres://") && !conn.starts_with("postgresql://")) {
    CheckHidden(settings->hidden);
  }
  return 0;
}
