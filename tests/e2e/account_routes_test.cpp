// The router in front of the account handlers: only a POST to the exact clean path reaches them.
#include <gtest/gtest.h>

#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/fixture.hpp"

namespace {

using e2e::Exchange;
using e2e::Request;

// A complete registration, so a request that slipped past the router to the register handler would
// leave a row behind and break the zero counts below.
constexpr std::string_view kBody = R"({"Name":"Ann","Email":"ann@example.com","Password":"pw"})";

class AccountRoutes : public e2e::ServiceTest {
 protected:
  // The count comes back as text, which is why the tests compare it with "0".
  std::string Stored() { return database().Query("SELECT count(*) FROM users")[0][0]; }
};

TEST_F(AccountRoutes, OtherMethodsGetABare405AndNeverReachTheHandler) {
  struct Case {
    std::string method;
    std::string_view target;
  };
  // "post" and "Post" count as other methods: the method is compared with its letter case.
  for (const auto& c : std::vector<Case>{{"GET", e2e::kRegister},
                                         {"PUT", e2e::kLogin},
                                         {"DELETE", e2e::kRegister},
                                         {"post", e2e::kRegister},
                                         {"Post", e2e::kLogin}}) {
    auto reply = Exchange(Request(c.method, c.target, kBody));
    ASSERT_TRUE(reply) << c.method;
    EXPECT_EQ(reply->WithoutDate(),
              "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n")
        << c.method << " " << c.target;
  }
  // The expected HEAD reply has no Content-Length line, unlike the 405 replies above.
  auto head = Exchange(Request("HEAD", e2e::kLogin), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->WithoutDate(), "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(Stored(), "0");
  EXPECT_EQ(service().Stdout(), "");
}

TEST_F(AccountRoutes, AnUncleanPathIsRedirectedWithoutRegistering) {
  // The double slash collapses to one in Location, while the query x=1 is kept.
  auto reply = e2e::Post("/user//register?x=1", kBody);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->WithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /user/register?x=1\r\nDate: "
            "<date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Stored(), "0");
}

TEST_F(AccountRoutes, NearMissesAreNotFound) {
  // A trailing slash, a capital letter and an extra segment each miss the route, and none of them
  // is redirected to it.
  for (std::string_view target : {"/user/register/", "/user/Register", "/user/login/x"}) {
    auto reply = e2e::Post(target, kBody);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
  }
  EXPECT_EQ(Stored(), "0");
}

TEST_F(AccountRoutes, AnEncodedPathIsRoutedByItsDecodedForm) {
  // %72 is "r", so the target decodes to /user/register; a 405 rather than a 404 shows that the
  // route matched.
  auto wrong_method = Exchange(Request("GET", "/user/%72egister", kBody));
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(Stored(), "0");

  auto registered =
      e2e::ExpectSuccess("/user/%72egister", kBody, {e2e::kRegistered, e2e::kSigningKey});
  ASSERT_TRUE(registered);
  EXPECT_EQ(
      database().Query("SELECT id, email FROM users"),
      (std::vector<std::vector<std::string>>{{std::to_string(*registered), "ann@example.com"}}));
  // The escapes spell "login": a segment encoded from end to end is routed too.
  EXPECT_TRUE(e2e::ExpectSuccess("/user/%6C%6F%67%69%6E",
                                 R"({"Email":"ann@example.com","Password":"pw"})",
                                 {e2e::kLoggedIn, e2e::kSigningKey}));
}

}  // namespace
