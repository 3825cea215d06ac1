#pragma once

#include "internals/auth/handler.hpp"
#include "internals/server/router.hpp"

namespace auth {

// Adds the group "/user" with POST /user/register and POST /user/login, answered by `accounts`,
// which must outlive the router. Both handlers wait for work on other threads (the hashing engine,
// the database threads) without holding their own.
void AuthRoutes(server::Router& router, Accounts& accounts);

}  // namespace auth
