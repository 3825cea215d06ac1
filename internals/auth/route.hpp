#pragma once

#include "internals/server/router.hpp"

namespace auth {

// Adds the group "/user" with POST /user/register and POST /user/login. Both handlers wait for
// work on other threads (the hashing engine, the database threads) without holding their own.
void AuthRoutes(server::Router& router);

}  // namespace auth
