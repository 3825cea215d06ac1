// Stored hash texts come from a database column the service may not have written; passwords are
// any bytes. The first input byte picks which one the rest of the input is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internals/auth/bcrypt.hpp"
#include "internals/auth/password_here.hpp"

namespace {

constexpr int kCheapCost = 4;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void StoredText(std::string_view text) {
  auto parsed = auth::detail::ParseHash(text);
  if (!parsed) {
    const std::string& error = parsed.error().text;
    Check(!error.empty() && error.find('\n') == std::string::npos);
    return;
  }
  Check(text.size() >= 59 && text[0] == '$');
  // Parsing the rebuilt text gives it back unchanged.
  const std::string rebuilt = auth::detail::FormatHash(*parsed);
  auto again = auth::detail::ParseHash(rebuilt);
  Check(again && auth::detail::FormatHash(*again) == rebuilt);
  if (parsed->cost <= kCheapCost + 1) {
    auto result = auth::detail::ComparePasswordHere(text, "password");
    Check(result || !result.error().text.empty());
  }
}

void Password(std::string_view password) {
  auto hash = auth::detail::HashPasswordHere(password, kCheapCost);
  Check(hash.has_value() == (password.size() <= 72));
  if (!hash) return;
  Check(hash->size() == 60 && hash->starts_with("$2a$04$"));
  Check(auth::detail::ComparePasswordHere(*hash, password).has_value());
  // A byte added inside the first 72 changes the key; past them it does not.
  const std::string longer = std::string(password) + "x";
  Check(auth::detail::ComparePasswordHere(*hash, longer).has_value() == (password.size() == 72));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Password(rest);
  } else {
    StoredText(rest);
  }
  return 0;
}
