/*
 * Makes and checks bcrypt password texts, either as jobs of the hashing engine or on the calling
 * thread. Both ways share their steps: a new password is checked and salted before the costly hash
 * and formatted after it, while a comparison parses the stored text first and hashes with the salt
 * and cost found there. A refused password, cost or stored text therefore ends the work before any
 * hashing.
 */
#include "internals/auth/password.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "internals/auth/bcrypt.hpp"
#include "internals/auth/bcrypt_base64.hpp"
#include "internals/auth/password_here.hpp"

namespace auth {
namespace {

namespace asio = boost::asio;

errors::Result<detail::Salt> RandomSalt() {
  detail::Salt salt;
  // RAND_bytes returns 1 only on success; with any other result the salt's bytes must not be used.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    return errors::Fail(std::string("random source: ") + text.data());
  }
  return salt;
}

// The checks before hashing a new password, and its salt.
errors::Result<detail::Salt> PrepareHash(std::string_view password, int cost) {
  if (password.size() > detail::kMaxKeyBytes) {
    return errors::Fail("bcrypt: password length exceeds 72 bytes");
  }
  if (cost < detail::kMinCost || cost > detail::kMaxCost) {
    return std::unexpected(detail::CostError(cost));
  }
  return RandomSalt();
}

std::string FormatNewHash(int cost, const detail::Salt& salt, const detail::HashBytes& hash) {
  const std::string salt_text = detail::EncodeBcrypt64(salt);
  const std::string hash_text = detail::EncodeBcrypt64(hash);
  // New texts carry revision a, whereas CheckHash keeps the revision of the stored text.
  return detail::FormatHash({.version = '2',
                             .revision = 'a',
                             .cost = cost,
                             .salt_text = salt_text,
                             .hash = hash_text,
                             .salt = salt});
}

// Rebuilds the stored text with the fresh hash in place of the stored one and compares the two
// texts in constant time: every byte is examined whatever the outcome; only the lengths are
// compared openly.
errors::Result<void> CheckHash(const detail::HashText& stored, const detail::HashBytes& hash) {
  const std::string hash_text = detail::EncodeBcrypt64(hash);
  // The copy keeps version, revision, cost and salt as stored, so the two texts can differ only in
  // their hash.
  detail::HashText fresh = stored;
  fresh.hash = hash_text;
  const std::string want = detail::FormatHash(stored);
  const std::string got = detail::FormatHash(fresh);
  // The sizes are tested first because CRYPTO_memcmp reads want.size() bytes from both texts.
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0) {
    return errors::Fail("bcrypt: the stored hash is not the hash of the given password");
  }
  return {};
}

// Runs a batch of one lane. The input holds only a pointer to `salt`, which must stay alive until
// BcryptLanes returns.
detail::HashBytes HashHere(std::string_view password, int cost, const detail::Salt& salt) {
  const detail::LaneInput input{password, &salt};
  detail::HashBytes hash;
  detail::BcryptLanes(cost, {&input, 1}, {&hash, 1});
  return hash;
}

}  // namespace

errors::Result<std::string> detail::HashPasswordHere(std::string_view password, int cost) {
  auto salt = PrepareHash(password, cost);
  if (!salt) return std::unexpected(salt.error());
  return FormatNewHash(cost, *salt, HashHere(password, cost, *salt));
}

errors::Result<void> detail::ComparePasswordHere(std::string_view hashed,
                                                 std::string_view password) {
  auto stored = detail::ParseHash(hashed);
  if (!stored) return std::unexpected(stored.error());
  return CheckHash(*stored, HashHere(password, stored->cost, stored->salt));
}

// The strings are taken by value so that they live in the coroutine's frame across the wait;
// `engine` is a reference and must outlive it.
asio::awaitable<PasswordResult<std::string>> HashPassword(HashEngine& engine, std::string password,
                                                          int cost, JobTerms terms) {
  auto salt = PrepareHash(password, cost);
  if (!salt) co_return std::unexpected(PasswordFailure{JobEnd::kHashed, salt.error()});
  // `password` is given away here, but the salt is needed again for the text.
  JobResult job = co_await engine.Hash(std::move(password), *salt, cost, std::move(terms));
  // Without kHashed there is no hash to format; `end` alone tells why, and the error stays empty.
  if (job.end != JobEnd::kHashed) co_return std::unexpected(PasswordFailure{job.end, {}});
  co_return FormatNewHash(cost, *salt, job.hash);
}

asio::awaitable<PasswordResult<void>> ComparePassword(HashEngine& engine, std::string hashed,
                                                      std::string password, JobTerms terms) {
  // `hashed` stays in the coroutine's frame, so whatever in `stored` may refer to it remains valid
  // after the wait.
  auto stored = detail::ParseHash(hashed);
  if (!stored) co_return std::unexpected(PasswordFailure{JobEnd::kHashed, stored.error()});
  // Bytes past bcrypt's limit take no part; a huge password need not travel to the engine.
  if (password.size() > detail::kMaxKeyBytes) password.resize(detail::kMaxKeyBytes);
  JobResult job =
      co_await engine.Hash(std::move(password), stored->salt, stored->cost, std::move(terms));
  if (job.end != JobEnd::kHashed) co_return std::unexpected(PasswordFailure{job.end, {}});
  auto checked = CheckHash(*stored, job.hash);
  // A wrong password is also reported with kHashed: the engine did its job, and the comparison
  // failed.
  if (!checked) co_return std::unexpected(PasswordFailure{JobEnd::kHashed, checked.error()});
  co_return PasswordResult<void>{};
}

}  // namespace auth
