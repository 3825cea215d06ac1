/*
 * Registers the two account endpoints as POST handlers in one group; each lambda holds `accounts`
 * by reference and returns what its method gives to http::Async.
 */
#include "internals/auth/route.hpp"

namespace auth {

void AuthRoutes(server::Router& router, Accounts& accounts) {
  auto& user = router.NewGroup("/user");
  user.Handle("/register", http::Async([&accounts](http::Reply& w, const http::Request& r) {
                return accounts.Register(w, r);
              }),
              {"POST"});
  user.Handle("/login", http::Async([&accounts](http::Reply& w, const http::Request& r) {
                return accounts.Login(w, r);
              }),
              {"POST"});
}

}  // namespace auth
