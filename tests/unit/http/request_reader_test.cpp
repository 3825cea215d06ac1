// The reader's deadlines when the loop's cancel comes too late: a read whose completion was already
// queued when the sweep found its deadline passed must not carry on as if nothing had happened.
#include "internals/http/request_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connection whose cancels always come too late: they find nothing left to cancel, as when the
// read's completion is already queued behind the sweep.
class LateToCancel final : public http::LoopMember {
 public:
  void Cancel() override { ++cancels; }
  bool HasUnreadBytes() override { return false; }
  int cancels = 0;
};

class ReaderDeadline : public ::testing::Test {
 protected:
  ReaderDeadline() { asio::local::connect_pair(client_, served_); }

  void SetUp() override { loop_.Add(member_); }

  // Runs the loop until `done` holds or `limit` has passed; whether it holds.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 2s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up) loop_.io.run_for(5ms);
    return done();
  }

  void ClientSends(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

  // Lets the armed deadline pass and sweeps once: the connection is marked, its cancel lost.
  void DeadlinePassesUnenforced() {
    ASSERT_TRUE(RunUntil([&] {
      return member_.deadline != std::chrono::steady_clock::time_point::max();
    })) << "the read was never armed";
    std::this_thread::sleep_for(kLimit + 20ms);
    loop_.SweepDeadlinesEvery(std::chrono::hours(1));
    ASSERT_TRUE(member_.deadline_passed);
    ASSERT_EQ(member_.cancels, 1);
  }

  static constexpr std::chrono::milliseconds kLimit{50};
  http::Loop loop_;
  asio::local::stream_protocol::socket client_{loop_.io};
  asio::local::stream_protocol::socket served_{loop_.io};
  LateToCancel member_;
  http::ConnectionLimits limits_{.head_timeout = kLimit, .body_pause = kLimit};
};

TEST_F(ReaderDeadline, BytesThatArriveAfterTheHeadDeadlineEndItAsTimedOut) {
  http::Socket socket(std::move(served_));
  http::detail::RequestReader reader(socket, member_, loop_, limits_);
  http::Request request;
  http::detail::RequestParser parser(request);
  std::optional<http::detail::RequestReader::Head> head;
  asio::co_spawn(
      loop_.io, [&]() -> asio::awaitable<void> { head = co_await reader.ReadHead(parser); },
      asio::detached);

  ClientSends("GET / HTTP/1.1\r\n");
  DeadlinePassesUnenforced();
  ClientSends("Host: x\r\n");  // the read completes with these, after the deadline

  ASSERT_TRUE(RunUntil([&] { return head.has_value(); })) << "the head went on without a deadline";
  EXPECT_TRUE(head->started);
  EXPECT_TRUE(head->timed_out);
  EXPECT_TRUE(head->error);
  reader.Stop();
}

TEST_F(ReaderDeadline, BodyBytesThatArriveAfterThePauseLimitEndTheRequest) {
  http::Socket socket(std::move(served_));
  http::detail::RequestReader reader(socket, member_, loop_, limits_);
  http::Request request;
  http::detail::RequestParser parser(request);
  std::optional<bool> read_whole;
  asio::co_spawn(
      loop_.io,
      [&]() -> asio::awaitable<void> {
        auto head = co_await reader.ReadHead(parser);
        if (head.error) co_return;
        read_whole = co_await reader.ReadBody(parser, request);
      },
      asio::detached);

  ClientSends("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  DeadlinePassesUnenforced();
  ClientSends("cd");  // the rest of the body, after the pause limit

  ASSERT_TRUE(RunUntil([&] { return read_whole.has_value(); }));
  EXPECT_FALSE(*read_whole);
  reader.Stop();
}

}  // namespace
