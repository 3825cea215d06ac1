#include "internals/auth/password.hpp"

#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include <exception>

#include "internals/auth/bcrypt.hpp"
#include "internals/auth/bcrypt_base64.hpp"

namespace auth {
namespace {

errors::Result<detail::Salt> RandomSalt() {
  detail::Salt salt;
  try {
    Botan::system_rng().randomize(salt.data(), salt.size());
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
  return salt;
}

}  // namespace

errors::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > detail::kMaxKeyBytes) {
    return errors::Fail("bcrypt: password length exceeds 72 bytes");
  }
  if (cost < detail::kMinCost || cost > detail::kMaxCost) {
    return std::unexpected(detail::CostError(cost));
  }
  auto salt = RandomSalt();
  if (!salt) return std::unexpected(salt.error());

  std::string salt_text = detail::EncodeBcrypt64(*salt);
  std::string hash = detail::Bcrypt(password, cost, *salt);
  return detail::FormatHash({.version = '2',
                             .revision = 'a',
                             .cost = cost,
                             .salt_text = salt_text,
                             .hash = hash,
                             .salt = *salt});
}

errors::Result<void> ComparePassword(std::string_view hashed, std::string_view password) {
  auto stored = detail::ParseHash(hashed);
  if (!stored) return std::unexpected(stored.error());

  std::string computed = detail::Bcrypt(password, stored->cost, stored->salt);
  detail::HashText fresh = *stored;
  fresh.hash = computed;
  std::string want = detail::FormatHash(*stored);
  std::string got = detail::FormatHash(fresh);
  // Every byte is examined whatever the outcome; only the lengths are compared openly.
  bool equal =
      want.size() == got.size() &&
      Botan::constant_time_compare(reinterpret_cast<const std::uint8_t*>(want.data()),
                                   reinterpret_cast<const std::uint8_t*>(got.data()), want.size());
  if (!equal) {
    return errors::Fail("bcrypt: the stored hash is not the hash of the given password");
  }
  return {};
}

}  // namespace auth
