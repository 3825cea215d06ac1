/*
 * Runs a server on a loopback port and talks to it through client sockets, checking what the
 * client receives and when connections end. A request's path picks one of TestRoutes' handlers,
 * which throw, wait, send large bodies or ask to close. ServerTest listens first, then serves on a
 * separate thread, and its teardown shuts down, joins and checks that serving ended without a
 * failure. Handlers run on the server's side while the test thread watches, so the progress they
 * share is atomic, and tests poll for it with a bound before they assert.
 */
#include "internals/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internals/async/offload.hpp"
#include "tests/e2e/harness/client.hpp"

namespace {

namespace asio = boost::asio;

// Routes that exercise the server's mechanics rather than the service's routes.
class TestRoutes final : public http::Dispatcher {
 public:
  // Handlers come in two shapes: a plain `answer` function that is done when it returns, and a
  // coroutine wrapped by http::Async that may suspend. The coroutines use the reply and request
  // references again after a wait, so both must stay alive until the coroutine ends.
  TestRoutes() {
    throwing_.answer = [](http::Reply& w, const http::Request&) {
      w.SetStatus(201);  // a reply under way is not what the client gets
      throw std::runtime_error("boom");
    };
    throwing_later_ = http::Async([](http::Reply& w,
                                     const http::Request&) -> asio::awaitable<void> {
      // The short wait makes the exception leave a coroutine that has already been suspended once,
      // a different path from a handler that throws at once.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
      w.AppendBody("half");
      throw std::runtime_error("boom");
    });
    // Answers with the body's size, its read error or "-", and up to 16 of its first bytes, so one
    // line shows what the server handed over: the body "hi" gives "2 - hi".
    echo_.answer = [](http::Reply& w, const http::Request& request) {
      w.header().Set("Content-Type", "text/plain");
      w.AppendBody(std::to_string(request.body.size()) + " " + request.body_error.value_or("-") +
                   " " + request.body.substr(0, 16));
    };
    // Waits without holding its thread, as the account handlers do.
    slow_ = http::Async([this](http::Reply& w, const http::Request&) -> asio::awaitable<void> {
      // Counted before the wait, so a test that sees 1 knows the handler has begun and still has
      // about 300 ms to go.
      ++slow_started;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await pause.async_wait(asio::use_awaitable);
      w.AppendBody("slow");
    });
    // Waits until the client has gone (or 3 s), then says which it saw.
    watch_ =
        http::Async([this](http::Reply& w, const http::Request& request) -> asio::awaitable<void> {
          asio::steady_timer tick(co_await asio::this_coro::executor);
          for (int i = 0; i < 300 && !request.departure->gone(); ++i) {
            // The timer needs a new expiry each round; waiting again on one that has expired would
            // complete at once and use up the 300 rounds early.
            tick.expires_after(std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
          }
          saw_client_gone = request.departure->gone();
          w.AppendBody(saw_client_gone ? "gone" : "stayed");
        });
    // Waits for an operation that never ends by itself: only the client's departure ends it.
    forever_ =
        http::Async([this](http::Reply& w, const http::Request& request) -> asio::awaitable<void> {
          // The completion is stored and not called, so no result arrives by that way. The wait
          // ends with the -1 given here for a departed client, and the reply is then abandoned, as
          // nobody is left to read it.
          int ended = co_await async::Await<int>(
              request.departure.get(), -1,
              [this](async::Completion<int> done) { never_completed_.push_back(std::move(done)); });
          if (ended == -1) w.Abandon();
        });
    // Refuses for a second, as a busy service does, saying how long ago the request counts as
    // received, in milliseconds.
    busy_ = http::Async([](http::Reply& w, const http::Request& request) -> asio::awaitable<void> {
      // Retry-After has to be set before SetStatus, which fixes the headers that go out; the body
      // may still follow.
      w.header().Set("Retry-After", "1");
      w.SetStatus(503);
      w.AppendBody(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - request.received)
                                      .count()));
      co_return;
    });
    closing_.answer = [](http::Reply& w, const http::Request&) {
      w.header().Set("Connection", "close");
      w.AppendBody("bye");
    };
    large_.answer = [](http::Reply& w, const http::Request&) {
      w.header().Set("Content-Type", "text/plain");
      // 3000 bytes are over the 2048 that a reply may carry with a Content-Length, so this body
      // needs chunks or a close to mark its end.
      w.AppendBody(std::string(3000, 'z'));
    };
    huge_.answer = [](http::Reply& w, const http::Request&) {
      w.header().Set("Content-Type", "text/plain");
      w.AppendBody(HugeBody());
    };
  }
  // Far more than a socket takes at once, and no two stretches alike, so that a lost or repeated
  // piece shows.
  static const std::string& HugeBody() {
    // A static local is built once even if two threads arrive together, which matters because the
    // handler and the test thread both call this function.
    static const std::string body = [] {
      std::string lines;
      // Adds whole numbered lines until the text reaches at least 16 MiB, so the final size may
      // run slightly past that.
      for (int line = 0; lines.size() < 16 * 1024 * 1024; ++line) {
        lines += std::to_string(line) + "\n";
      }
      return lines;
    }();
    return body;
  }
  // Paths without an entry, /echo among them, get the echo handler. The result refers to a member,
  // so this object must outlive the server's use of it.
  const http::Handler& Route(const http::Request& request) const override {
    if (request.path == "/throw") return throwing_;
    if (request.path == "/throw-later") return throwing_later_;
    if (request.path == "/large") return large_;
    if (request.path == "/huge") return huge_;
    if (request.path == "/slow") return slow_;
    if (request.path == "/watch") return watch_;
    if (request.path == "/close") return closing_;
    if (request.path == "/forever") return forever_;
    if (request.path == "/busy") return busy_;
    return echo_;
  }

  // Written by handlers and polled by the test thread while requests are running, hence atomic.
  std::atomic<bool> saw_client_gone{false};
  std::atomic<int> slow_started{0};

 private:
  http::Handler throwing_, throwing_later_, echo_, large_, huge_, slow_, watch_, closing_, forever_,
      busy_;
  std::vector<async::Completion<int>> never_completed_;  // touched on the server's threads only
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port. Listening is finished before the serving thread
    // starts, so port() is ready for Connect when a test begins.
    ASSERT_TRUE(server_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { result_ = server_.Serve(); });
  }
  void TearDown() override {
    // One test has already called Shutdown by the time it gets here, so a second call must do no
    // harm.
    server_.Shutdown();
    // The join has to come before result_ is read, because the serving thread writes it when Serve
    // returns.
    serving_.join();
    EXPECT_FALSE(result_.failure.has_value());
  }
  e2e::Client Connect() { return e2e::Client(server_.port()); }

  // Declared before server_, which is built with a reference to it; members are destroyed in
  // reverse order, so the routes also outlive the server.
  TestRoutes routes_;
  static http::ServerOptions SmallServer() {
    http::ServerOptions options;
    options.io_threads = 2;
    return options;
  }

  http::Server server_{routes_, SmallServer()};
  std::thread serving_;
  http::Stopped result_;
};

// A handler that throws, at once or after waiting, has its client answered 500, is logged and
// counted, and ends only its own connection.
TEST_F(ServerTest, AThrowingHandlerIsAnswered500AndEndsOnlyItsConnection) {
  // Opened before the faults and first used after them, so its echo at the end shows that an
  // existing connection survived both.
  auto other = Connect();
  std::uint64_t faults = 0;
  for (std::string path : {"/throw", "/throw-later"}) {
    ::testing::internal::CaptureStderr();
    auto client = Connect();
    // The body was invited with a 100 Continue before the handler ran.
    client.Send("POST " + path +
                " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The first reply is the interim 100. The two body bytes are held back until it arrives, and
    // the handler's outcome comes as a second reply.
    auto go_on = client.ReadReply();
    ASSERT_TRUE(go_on) << path;
    EXPECT_EQ(go_on->status, 100) << path;
    client.Send("hi");
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 500) << path;
    EXPECT_EQ(reply->Get("Connection"), "close") << path;
    EXPECT_EQ(reply->Get("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_TRUE(reply->body.starts_with("500 Internal Server Error: ")) << reply->body;
    EXPECT_TRUE(client.ClosedByServer()) << path;
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" http: handler failed serving 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
    // The count goes to 1 after the first path and 2 after the second: one for each throw, in
    // either handler shape.
    EXPECT_EQ(server_.handler_faults(), ++faults);
  }

  other.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  auto reply = other.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "2 - hi");
}

TEST_F(ServerTest, LargeRepliesAreChunkedForHttp11AndCloseDelimitedForHttp10) {
  auto client = Connect();
  client.Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reply->body, std::string(3000, 'z'));

  auto old = Connect();
  // The client asks to keep the connection, but an HTTP/1.0 reply of this size can only end by
  // closing, so reading until the close yields the full reply.
  old.Send("GET /large HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto all = old.ReadUntilClosed();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find("Content-Length"), std::string::npos);
  EXPECT_TRUE(all->ends_with("\r\n\r\n" + std::string(3000, 'z')));
}

// A reply the socket cannot take at once is finished when the client reads on, whole and before
// the next one.
TEST_F(ServerTest, AReplyLargerThanTheSocketTakesArrivesWholeAndInOrder) {
  auto client = Connect();
  // Both requests go out in one send, so the second is waiting while the first reply is still
  // being written, and its own reply must not overtake the rest of that one.
  client.Send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\nGET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a client slow to read
  auto huge = client.ReadReply();
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 200);
  // Compares inside EXPECT_TRUE because EXPECT_EQ would print both bodies of 16 MiB on a mismatch.
  EXPECT_TRUE(huge->body == TestRoutes::HugeBody())
      << "the body differs; " << huge->body.size() << " bytes";
  auto next = client.ReadReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, std::string(3000, 'z'));
}

TEST_F(ServerTest, BodiesPastTheCapAreCutAndReported) {
  auto client = Connect();
  // Ten bytes over the cap: the handler still runs, with exactly kBodyLimit bytes in the body and
  // the overrun told in body_error.
  std::string body(http::kBodyLimit + 10, 'b');
  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n");
  client.Send(body);
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(http::kBodyLimit) +
                             " http: request body over the 1 MiB limit bbbbbbbbbbbbbbbb");
  // Closing keeps the surplus bytes from being read as the start of a next request.
  EXPECT_EQ(reply->Get("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ServerTest, AClientThatHalfClosesMidBodyStillGetsItsReply) {
  auto client = Connect();
  // Eight of the 100 announced bytes are sent. ShutdownWrite ends only the sending direction, so
  // the handler gets those eight with an error and its reply can still be read.
  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"Email\"");
  client.ShutdownWrite();
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "8 unexpected EOF {\"Email\"");
}

TEST_F(ServerTest, ChunkedRequestBodiesArriveWhole) {
  auto client = Connect();
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  // The chunks of 3 and 2 bytes are joined into a body of 5, with the framing removed.
  EXPECT_EQ(reply->body, "5 - abcde");
  // Sent on the same connection, so it also shows that the first body was consumed to its end.
  // "zz" is no hexadecimal size, so no body bytes are delivered and the echo ends in a space.
  client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "0 the chunked framing of the body is broken ");
}

TEST_F(ServerTest, ShutdownLetsARequestInFlightFinishAndClosesIdleConnections) {
  auto idle = Connect();
  // One complete exchange leaves this connection open between requests, the idle state that
  // shutdown should end.
  idle.Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadReply());
  auto busy = Connect();
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Shutdown must find the handler at work, or the test would prove nothing about requests in
  // flight; the poll allows up to ten seconds for it to start.
  for (int i = 0; i < 1000 && routes_.slow_started == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(routes_.slow_started, 1) << "the handler never ran";
  server_.Shutdown();

  EXPECT_TRUE(idle.ClosedByServer());
  auto reply = busy.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
  // The client did not ask for a close; the server announces it because it is shutting down.
  EXPECT_EQ(reply->Get("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByServer());
  serving_.join();  // Serve() has returned
  // TearDown joins serving_ again, and joining a thread that was already joined throws, so an
  // empty one takes its place.
  serving_ = std::thread([] {});
}

TEST_F(ServerTest, ASlowHandlerDoesNotHoldUpOtherConnections) {
  auto slow = Connect();
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  auto quick = Connect();
  for (int i = 0; i < 20; ++i) {
    quick.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    // The limit of 250 ms is shorter than the slow handler's 300 ms, so an echo held up for that
    // whole wait would fail.
    auto reply = quick.ReadReply(false, std::chrono::milliseconds(250));
    ASSERT_TRUE(reply) << "echo " << i << " waited for the slow handler";
  }
  auto reply = slow.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
}

TEST_F(ServerTest, AWaitingHandlerLearnsThatItsClientHasGone) {
  {
    auto client = Connect();
    client.Send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
  }  // closed before the reply
  for (int i = 0; i < 300 && !routes_.saw_client_gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(routes_.saw_client_gone);

  // A client that sends its next request early is still there.
  routes_.saw_client_gone = false;
  // Bytes that arrive during the wait must not be mistaken for the client leaving. The handler
  // runs through its full three seconds here before it answers "stayed", and the early request is
  // answered after it.
  auto pipelining = Connect();
  pipelining.Send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = pipelining.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "stayed");
  ASSERT_TRUE(pipelining.ReadReply());
}

// Whatever a handler waits for, a client that leaves has its connection closed at once.
TEST_F(ServerTest, AClientThatLeavesHasItsConnectionClosedWhateverItsHandlerAwaits) {
  {
    auto client = Connect();
    client.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
    // The connection has to be seen open before the client leaves; otherwise the zero awaited
    // below might just mean that it had not been accepted yet.
    for (int i = 0; i < 500 && server_.open_connections() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server_.open_connections(), 1u);
  }  // closed before the reply
  for (int i = 0; i < 500 && server_.open_connections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_.open_connections(), 0u);
}

// A client told to retry after a second that asks again at once on the same connection is served
// once that second has passed, never sooner; another connection is served meanwhile. The pause is
// the server's: the request counts as received when it is let through.
TEST_F(ServerTest, AnEarlyRetryOnTheSameConnectionWaitsForItsRetryAfter) {
  auto impatient = Connect();
  impatient.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = impatient.ReadReply();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 503);
  // The server's second starts with its refusal, slightly before this moment, so the remaining
  // pause can measure a little under 1000 ms; the bound of 950 allows for that.
  const auto retried = std::chrono::steady_clock::now();
  impatient.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");

  auto other = Connect();
  other.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gets its own 503 while the first connection is paused, so the pause belongs to a connection
  // and not to the path.
  auto prompt = other.ReadReply();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->status, 503);

  auto again = impatient.ReadReply(false, std::chrono::seconds(10));
  ASSERT_TRUE(again);
  EXPECT_GE(std::chrono::steady_clock::now() - retried, std::chrono::milliseconds(950));
  // The body gives the milliseconds since the request counted as received. Counted from its
  // arrival that would be close to 1000, counted from the end of the pause close to 0, and 500
  // separates the two.
  EXPECT_LT(std::stoi(again->body), 500) << "the pause counted as the request's own waiting";
}

TEST_F(ServerTest, AHandlerCanAskToCloseTheConnection) {
  auto client = Connect();
  client.Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "bye");
  // Comparing the whole list shows that the handler's header is sent once, not repeated by the
  // server's own decision to close.
  EXPECT_EQ(reply->Values("Connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ServerTest, ListeningTwiceOnOnePortReportsTheBindFailure) {
  TestRoutes routes;
  // Only Listen is called on this server, as the address is already held by the fixture's; the
  // failure comes back as a value whose text names the address and the step that failed.
  http::Server second(routes);
  std::string address = "127.0.0.1:" + std::to_string(server_.port());
  auto listening = second.Listen(address);
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().text, "listen tcp " + address + ": bind: Address already in use");
}

}  // namespace
