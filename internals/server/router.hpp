#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internals/http/handler.hpp"

namespace server {

// One route: an exact path, the methods it accepts (none: every method) and its handler.
struct Endpoint {
  std::string path;
  std::vector<std::string> methods;
  http::Handler handler;
};

// Routes requests by exact path (percent-decoded, case-sensitive) and method, in registration
// order. A path that is not in clean form is redirected (301) to its clean form first; a path that
// matches only with another method gets 405; anything else 404.
class Router final : public http::Dispatcher {
 public:
  // Routes sharing a path prefix; they take their place in the router where the group was made.
  class Group {
   public:
    explicit Group(std::string_view prefix);
    // Method names compare exactly: "post" is not "POST".
    void Handle(std::string_view path, http::Handler handler,
                std::vector<std::string> methods = {});

   private:
    friend class Router;
    std::string prefix_;
    std::vector<Endpoint> endpoints_;
  };

  Router();
  void Handle(std::string_view path, http::Handler handler, std::vector<std::string> methods = {});
  Group& NewGroup(std::string_view prefix);

  const http::Handler& Route(const http::Request& request) const override;

 private:
  std::vector<std::variant<Endpoint, const Group*>> entries_;
  std::deque<Group> groups_;  // stable addresses for the entries
  http::Handler redirect_;
  http::Handler not_found_;
  http::Handler method_not_allowed_;
};

// The service's router with the health route "/api/v1/health" (every method) registered.
std::unique_ptr<Router> New();

}  // namespace server
