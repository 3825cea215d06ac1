#pragma once

#include "internals/server/router.hpp"

namespace auth {

// Adds the group "/user" with POST /user/register and POST /user/login. Both handlers block
// (password hashing, database), so they run on the server's worker pool.
void AuthRoutes(server::Router& router);

}  // namespace auth
