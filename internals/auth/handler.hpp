#pragma once

// The account handlers. Each answers exactly once: 400 for a body that cannot be decoded, 401 for
// a failed login lookup or password check, 500 for any other failure, 200 with the token cookie.
// While the hashing engine has more work waiting than its limit, they answer 503 at once; once the
// server is shutting down, a request whose work has not started is answered 503 and the
// connection closes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "internals/auth/records.hpp"
#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"

namespace auth {

// The bcrypt cost of stored passwords.
inline constexpr int kPasswordCost = 10;

// Account requests answered 503 without their work, since the process started.
struct RequestsShed {
  std::uint64_t busy = 0;           // the hashing queue was too long
  std::uint64_t shutting_down = 0;  // the server was stopping
};
RequestsShed Shed();

// POST /user/register: stores a new account and signs the caller in.
boost::asio::awaitable<void> Register(http::Reply& w, const http::Request& r);
// POST /user/login: checks the credentials of the account with that email and signs it in.
boost::asio::awaitable<void> Login(http::Reply& w, const http::Request& r);

}  // namespace auth
