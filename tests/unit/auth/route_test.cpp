// The account routes as AuthRoutes adds them to the service's router: each path reaches its own
// handler, which reads its own request record, and other methods are the router's 405.
#include "internals/auth/route.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;

class AccountRoutes : public ::testing::Test {
 protected:
  AccountRoutes()
      : engine_({.threads = 1, .max_lanes = 1, .nice = 0}, 0.01),
        database_(1, std::chrono::seconds(1)),
        accounts_(engine_, database_),
        router_(server::New()) {
    auth::AuthRoutes(*router_, accounts_);
  }

  // Serves one request through the router; a handler that waits runs on an event loop of its own.
  http::Reply Serve(std::string method, std::string path, std::string body) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.received = std::chrono::steady_clock::now();
    http::Reply reply;
    const http::Handler& handler = router_->Route(request);
    if (handler.answer) {
      handler.answer(reply, request);
    } else {
      asio::io_context io;
      asio::co_spawn(io, handler.answer_async(reply, request), asio::detached);
      io.run();
    }
    return reply;
  }

  auth::HashEngine engine_;
  db::Workers database_;
  auth::Accounts accounts_;
  std::unique_ptr<server::Router> router_;
};

// A body whose Email is a number names the record it was read into: which handler ran.
TEST_F(AccountRoutes, EachPathReadsItsOwnRecord) {
  struct Case {
    std::string path, record;
  };
  for (const Case& c :
       {Case{"/user/register", "RegisterRequest"}, Case{"/user/login", "LoginRequest"}}) {
    http::Reply reply = Serve("POST", c.path, R"({"Email":1})");
    EXPECT_EQ(reply.status(), 400) << c.path;
    EXPECT_NE(reply.body().find(c.record + ".Email"), std::string::npos) << reply.body();
  }
}

TEST_F(AccountRoutes, OtherMethodsAreRefusedByTheRouter) {
  for (const char* path : {"/user/register", "/user/login"}) {
    http::Reply reply = Serve("GET", path, "");
    EXPECT_EQ(reply.status(), 405) << path;
  }
}

}  // namespace
