#pragma once

// The account handlers. Each answers exactly once: 400 for a body that cannot be decoded, 401 for
// a failed login lookup or password check, 500 for any other failure, 200 with the token cookie.

#include "internals/auth/records.hpp"
#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"

namespace auth {

// The bcrypt cost of stored passwords.
inline constexpr int kPasswordCost = 10;

// POST /user/register: stores a new account and signs the caller in.
void Register(http::Reply& w, const http::Request& r);
// POST /user/login: checks the credentials of the account with that email and signs it in.
void Login(http::Reply& w, const http::Request& r);

}  // namespace auth
