#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "internals/auth/hash_engine.hpp"
#include "internals/errors/error.hpp"

namespace auth {

// The two operations of the password hasher, with bcrypt's expensive part as a job of the hashing
// engine:
// - HashPassword: the 60-character bcrypt text "$2a$<cost>$<salt><hash>" of `password` under a
//   fresh random salt. Passwords longer than 72 bytes are refused; any byte, a zero byte
//   included, is hashed as is.
// - ComparePassword: succeeds when `password` hashes to `hashed` under its own salt, cost and
//   revision. Any length is accepted; only the first 72 bytes count.

// Why an operation on the engine failed: the hasher's own error (`end` is kHashed), or the engine
// did not run the job (shutting down, client gone).
struct PasswordFailure {
  JobEnd end = JobEnd::kHashed;
  errors::Error error;
};
template <class T>
using PasswordResult = std::expected<T, PasswordFailure>;

// From a coroutine that is free for other work meanwhile.
boost::asio::awaitable<PasswordResult<std::string>> HashPassword(HashEngine& engine,
                                                                 std::string password, int cost,
                                                                 JobTerms terms);
boost::asio::awaitable<PasswordResult<void>> ComparePassword(HashEngine& engine, std::string hashed,
                                                             std::string password, JobTerms terms);

}  // namespace auth
