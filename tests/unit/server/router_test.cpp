/*
 * Checks which handler server::Router chooses for a method and path, and the replies it makes
 * itself: 301 for a path not in clean form, 405 for a known path with another method, and 404 for
 * the rest. The RouterTest fixture sets up the routes, and its Serve takes one request through
 * Route and the chosen answer without a socket. The route and redirect tables both run on that
 * fixture, while the last test builds a bare router to look at groups and order.
 */
#include "internals/server/router.hpp"

#include <gtest/gtest.h>

namespace {

// A router with the service's route table; the account handlers are stand-ins naming themselves.
class RouterTest : public ::testing::Test {
 protected:
  // Just the account routes are added here; the health route the tests also use comes with
  // server::New. The group prefix "/user/" and "/register" join to "/user/register", with one
  // slash.
  RouterTest() : router_(server::New()) {
    auto& group = router_->NewGroup("/user/");
    group.Handle("/register", Named("register"), {"POST"});
    group.Handle("/login", Named("login"), {"POST"});
  }

  // The name is captured by copy because the handler outlives this call. Written as the body, it
  // tells a test which handler ran.
  static http::Handler Named(std::string name) {
    return {[name](http::Reply& w, const http::Request&) { w.AppendBody(name); }};
  }

  http::Reply Serve(std::string method, std::string path,
                    std::optional<std::string> query = std::nullopt, std::string scheme_host = "") {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.raw_query = std::move(query);
    request.scheme_host = std::move(scheme_host);
    http::Reply writer;
    // Route only chooses; nothing is written to the reply until the answer it returns is called
    // with the same request.
    router_->Route(request).answer(writer, request);
    return writer;
  }

  std::unique_ptr<server::Router> router_;
};

struct RouteCase {
  std::string method, path;
  int status;
  std::string body;
};

void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.method << " " << c.path;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring a second ::testing::Test
// base beside the one from RouterTest.
class RouteTable : public RouterTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTable, ChoosesTheHandlerOrTheRoutersOwnReply) {
  const auto& c = GetParam();
  auto reply = Serve(c.method, c.path);
  EXPECT_EQ(reply.status(), c.status) << c.method << " " << c.path;
  EXPECT_EQ(reply.body(), c.body) << c.method << " " << c.path;
}

// The health route has no list of methods, so even "BREW" reaches it. Methods and paths are
// compared with their case: "post" gives 405 and "/API/v1/health" gives 404. HEAD gets no special
// treatment, and a trailing slash makes another path, which is not redirected because it is
// already clean.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTable,
    ::testing::Values(RouteCase{"GET", "/api/v1/health", 200, "ok"},
                      RouteCase{"POST", "/api/v1/health", 200, "ok"},
                      RouteCase{"DELETE", "/api/v1/health", 200, "ok"},
                      RouteCase{"BREW", "/api/v1/health", 200, "ok"},
                      RouteCase{"POST", "/user/register", 200, "register"},
                      RouteCase{"POST", "/user/login", 200, "login"},
                      RouteCase{"GET", "/user/register", 405, ""},
                      RouteCase{"PUT", "/user/login", 405, ""},
                      RouteCase{"HEAD", "/user/login", 405, ""},
                      RouteCase{"post", "/user/register", 405, ""},
                      RouteCase{"POST", "/user/register/", 404, "404 page not found\n"},
                      RouteCase{"POST", "/user", 404, "404 page not found\n"},
                      RouteCase{"POST", "/user/", 404, "404 page not found\n"},
                      RouteCase{"POST", "/users/register", 404, "404 page not found\n"},
                      RouteCase{"GET", "/api/v1/health/", 404, "404 page not found\n"},
                      RouteCase{"GET", "/API/v1/health", 404, "404 page not found\n"}));

// The nosniff header tells browsers to keep to the declared type instead of guessing one from the
// body.
TEST_F(RouterTest, NotFoundCarriesPlainTextAndNosniff) {
  auto reply = Serve("GET", "/nowhere");
  EXPECT_EQ(reply.final_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.final_header().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, MethodNotAllowedHasNoHeadersOfItsOwn) {
  auto reply = Serve("GET", "/user/login");
  EXPECT_TRUE(reply.final_header().empty());
}

struct RedirectCase {
  std::string method, path;
  std::optional<std::string> query;
  std::string scheme_host, location;
};
void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << c.method << " " << c.scheme_host << c.path;
}

class Redirects : public RouterTest, public ::testing::WithParamInterface<RedirectCase> {};

// "/a//b" cleans to a path that has no route and still gets 301, not 404, which shows that
// cleaning comes before the lookup.
TEST_P(Redirects, GoToTheCleanPathBeforeAnyRouteIsTried) {
  const auto& c = GetParam();
  auto reply = Serve(c.method, c.path, c.query, c.scheme_host);
  EXPECT_EQ(reply.status(), 301);
  EXPECT_EQ(reply.final_header().Get("Location"), c.location);
  EXPECT_EQ(reply.body(), "");
}

// The location is scheme and host, then the cleaned and escaped path, then the query as it came.
// So "/x/../a b" becomes "/a b", then "/a%20b", and "q=%zz" follows untouched. An empty query
// keeps its question mark, giving "/a/b?", while an absent one adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, Redirects,
    ::testing::Values(
        RedirectCase{"POST", "/user//register", "x=1", "", "/user/register?x=1"},
        RedirectCase{"GET", "//api/v1/health", std::nullopt, "", "/api/v1/health"},
        RedirectCase{"GET", "/a//b", std::nullopt, "", "/a/b"},
        RedirectCase{"GET", "/a//b", "", "", "/a/b?"},
        RedirectCase{"GET", "/x/../a b", "q=%zz", "", "/a%20b?q=%zz"},
        RedirectCase{"GET", "", std::nullopt, "http://example.com", "http://example.com/"},
        RedirectCase{"GET", "/api/./v1/health", "a", "http://h:1", "http://h:1/api/v1/health?a"},
        RedirectCase{"GET", "*", std::nullopt, "", "/%2A"}));

// The prefix "/g//" is cut to "/g", so all three handlers stand for "/g/x". GET stops at the
// first. POST passes over it, as it takes GET only, and reaches the second, which names no
// methods. The third is never reached, since the earliest match wins.
TEST(RouterGroup, PrefixLosesTrailingSlashesAndRoutesKeepRegistrationOrder) {
  server::Router router;
  auto& group = router.NewGroup("/g//");
  group.Handle("/x", {[](http::Reply& w, const http::Request&) { w.AppendBody("first"); }},
               {"GET"});
  group.Handle("/x", {[](http::Reply& w, const http::Request&) { w.AppendBody("second"); }});
  router.Handle("/g/x", {[](http::Reply& w, const http::Request&) { w.AppendBody("third"); }});
  http::Request request;
  request.path = "/g/x";
  // The first pair fixes the element type of the list, which lets the second go without naming it.
  for (auto [method, expected] : {std::pair{"GET", "first"}, {"POST", "second"}}) {
    request.method = method;
    http::Reply writer;
    router.Route(request).answer(writer, request);
    EXPECT_EQ(writer.body(), expected);
  }
}

}  // namespace
