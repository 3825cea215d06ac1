/*
 * Picks the handler for a request by scanning endpoints in the order they were registered; the
 * first that matches both path and method wins. Handle and NewGroup append to one list, and Route
 * walks it, stepping into a group where it meets one. Requests with an unclean path or no match
 * get one of three built-in replies. Route hands out references into the list, which a later
 * registration may move, so registration belongs before routing.
 */
#include "internals/server/router.hpp"

#include <algorithm>

#include "internals/server/path.hpp"

namespace server {
namespace {

void Redirect(http::Reply& w, const http::Request& request) {
  // "/a//b c" with the query "x=1" becomes scheme_host + "/a/b%20c?x=1". The query is appended
  // raw, since escaping it again would turn its '%' into "%25".
  std::string location = request.scheme_host + EscapePath(CleanPath(request.path));
  if (request.raw_query) location.append("?").append(*request.raw_query);
  w.header().Set("Location", location);
  w.SetStatus(301);
}

void NotFound(http::Reply& w, const http::Request&) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.SetStatus(404);
  w.AppendBody("404 page not found\n");
}

void MethodNotAllowed(http::Reply& w, const http::Request&) {
  w.SetStatus(405);
}

enum class Match { kNone, kPathOnly, kFull };

Match MatchEndpoint(const Endpoint& endpoint, const http::Request& request) {
  if (endpoint.path != request.path) return Match::kNone;
  if (endpoint.methods.empty()) return Match::kFull;
  bool method_ok = std::find(endpoint.methods.begin(), endpoint.methods.end(), request.method) !=
                   endpoint.methods.end();
  return method_ok ? Match::kFull : Match::kPathOnly;
}

// "/api/" and "/api" both give "/api", so adding "/users" makes "/api/users" and not
// "/api//users", which Route would redirect before matching. "/" gives an empty prefix.
std::string_view WithoutTrailingSlashes(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

}  // namespace

Router::Group::Group(std::string_view prefix) : prefix_(WithoutTrailingSlashes(prefix)) {}

void Router::Group::Handle(std::string_view path, http::Handler handler,
                           std::vector<std::string> methods) {
  endpoints_.push_back({prefix_ + std::string(path), std::move(methods), std::move(handler)});
}

Router::Router()
    : redirect_{Redirect}, not_found_{NotFound}, method_not_allowed_{MethodNotAllowed} {}

void Router::Handle(std::string_view path, http::Handler handler,
                    std::vector<std::string> methods) {
  entries_.emplace_back(Endpoint{std::string(path), std::move(methods), std::move(handler)});
}

Router::Group& Router::NewGroup(std::string_view prefix) {
  Group& group = groups_.emplace_back(prefix);
  // The group is still empty here; the entry points to it, so endpoints added to it later are
  // found at this position.
  entries_.emplace_back(&group);
  return group;
}

const http::Handler& Router::Route(const http::Request& request) const {
  if (!IsCleanPath(request.path)) return redirect_;
  bool method_mismatch = false;
  auto try_endpoint = [&](const Endpoint& endpoint) {
    Match match = MatchEndpoint(endpoint, request);
    // A path-only match does not stop the scan: with GET and POST registered separately for one
    // path, POST passes over the first and is served by the second, while DELETE ends in 405.
    method_mismatch = method_mismatch || match == Match::kPathOnly;
    return match == Match::kFull;
  };
  for (const auto& entry : entries_) {
    if (const auto* endpoint = std::get_if<Endpoint>(&entry)) {
      if (try_endpoint(*endpoint)) return endpoint->handler;
      continue;
    }
    for (const Endpoint& endpoint : std::get<const Group*>(entry)->endpoints_) {
      if (try_endpoint(endpoint)) return endpoint.handler;
    }
  }
  return method_mismatch ? method_not_allowed_ : not_found_;
}

std::unique_ptr<Router> New() {
  auto router = std::make_unique<Router>();
  router->Handle("/api/v1/health",
                 {[](http::Reply& w, const http::Request&) { w.AppendBody("ok"); }});
  return router;
}

}  // namespace server
