#include "internals/auth/route.hpp"

#include "internals/auth/handler.hpp"

namespace auth {

void AuthRoutes(server::Router& router) {
  auto& user = router.NewGroup("/user");
  user.Handle("/register", http::Blocking(Register), {"POST"});
  user.Handle("/login", http::Blocking(Login), {"POST"});
}

}  // namespace auth
