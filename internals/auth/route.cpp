#include "internals/auth/route.hpp"

#include "internals/auth/handler.hpp"

namespace auth {

void AuthRoutes(server::Router& router) {
  auto& user = router.NewGroup("/user");
  user.Handle("/register", http::Async(Register), {"POST"});
  user.Handle("/login", http::Async(Login), {"POST"});
}

}  // namespace auth
