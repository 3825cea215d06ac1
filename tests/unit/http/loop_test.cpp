// What an event loop may reclaim when descriptors run short: connections that wait on their
// clients, for a next request or to take a reply, the longest waiting first; never one at work.
#include "internals/http/loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = http::LoopMember::Clock;

class Member final : public http::LoopMember {
 public:
  void Cancel() override {}
  bool HasUnreadBytes() override { return unread; }
  bool unread = false;
};

TEST(Loop, ReclaimsIdleConnectionsAndStalledRepliesLongestWaitingFirst) {
  http::Loop loop;
  const auto now = Clock::now();
  Member idle_long, idle_short, writing_long, writing_short, working, idle_with_request;
  idle_long.idle = true;
  idle_long.idle_since = now - 30s;
  idle_short.idle = true;
  idle_short.idle_since = now - 1s;
  writing_long.writing = true;
  writing_long.writing_since = now - 20s;
  writing_long.unread = true;  // a client that pipelines requests and reads no reply
  writing_short.writing = true;
  writing_short.writing_since = now - 2s;
  idle_with_request.idle = true;  // its next request has arrived: it only looks idle
  idle_with_request.idle_since = now - 60s;
  idle_with_request.unread = true;
  for (Member* member :
       {&idle_long, &idle_short, &writing_long, &writing_short, &working, &idle_with_request}) {
    loop.Add(*member);
  }

  loop.EvictLongestWaiting(3);

  EXPECT_TRUE(idle_long.evicted);
  EXPECT_TRUE(writing_long.evicted);
  EXPECT_TRUE(writing_short.evicted);
  EXPECT_FALSE(idle_short.evicted);
  EXPECT_FALSE(working.evicted);
  EXPECT_FALSE(idle_with_request.evicted);
}

}  // namespace
