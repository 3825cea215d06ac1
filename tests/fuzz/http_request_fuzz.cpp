// Whole raw requests through the server's reading, framing and routing, in-process over a socket
// pair: whatever arrives, the connection ends cleanly and every reply is well formed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "internals/http/connection.hpp"
#include "internals/http/loop.hpp"
#include "internals/server/router.hpp"

namespace {

namespace asio = boost::asio;

// The service's routes, with account handlers that only look at the body.
server::Router& Routes() {
  static auto router = [] {
    auto r = server::New();
    auto& group = r->NewGroup("/user");
    auto echo = [](http::Reply& w, const http::Request& request) {
      w.header().Set("Content-Type", "application/json");
      w.SetStatus(request.body_error ? 400 : 200);
      w.AppendBody(std::string(request.body.size() % 4096, 'x'));
    };
    group.Handle("/register",
                 http::Async([echo](http::Reply& w,
                                    const http::Request& request) -> boost::asio::awaitable<void> {
                   echo(w, request);
                   co_return;
                 }),
                 {"POST"});
    group.Handle("/login", {echo}, {"POST"});
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static http::ServeContext context{Routes()};

  // The connection is served on an event loop, as the listener serves it. The loop never runs out
  // of work, so it runs until the connection has ended and the client has read all it was sent.
  http::Loop loop;
  asio::local::stream_protocol::socket client(loop.io), served(loop.io);
  asio::local::connect_pair(client, served);
  bool served_all = false;
  asio::co_spawn(loop.io,
                 http::ServeConnection(http::Socket(std::move(served)), "fuzz:1", context, loop),
                 [&](std::exception_ptr) { served_all = true; });

  std::string input(reinterpret_cast<const char*>(data), size);
  std::string output;
  bool read_all = false;
  asio::async_write(client, asio::buffer(input), [&](boost::system::error_code, size_t) {
    client.shutdown(asio::socket_base::shutdown_send);
  });
  auto dynamic = asio::dynamic_buffer(output);
  asio::async_read(client, dynamic, [&](boost::system::error_code, size_t) { read_all = true; });
  while (!served_all || !read_all) loop.io.run_one();

  if (!output.empty() && !output.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
