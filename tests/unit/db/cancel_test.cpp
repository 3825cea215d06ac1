// Cancel requests: at most a few under way, and a slot is never lost, also when no thread can be
// started for one.
#include "internals/db/cancel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "tests/e2e/harness/database.hpp"

namespace {

using db::detail::CancelsUnderWay;
using db::detail::kCancelsAtOnce;
using db::detail::RequestCancel;

class Cancel : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = PQconnectdb(database_.url().c_str());
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  void TearDown() override { PQfinish(conn_); }

  e2e::TestDatabase database_;
  PGconn* conn_ = nullptr;
};

TEST_F(Cancel, ASlotIsGivenBackWhenNoThreadCanBeStarted) {
  auto no_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  for (int i = 0; i < 2 * kCancelsAtOnce; ++i) RequestCancel(conn_, no_thread);
  EXPECT_EQ(CancelsUnderWay(), 0);

  // The slots are all there still: the next request goes out.
  bool sent = false;
  RequestCancel(conn_, [&](std::function<void()> work) {
    EXPECT_EQ(CancelsUnderWay(), 1);
    work();
    sent = true;
  });
  EXPECT_TRUE(sent);
  EXPECT_EQ(CancelsUnderWay(), 0);
}

TEST_F(Cancel, NoMoreThanAFewAreUnderWayAtOnce) {
  std::vector<std::function<void()>> held;  // started, not run yet
  auto hold = [&](std::function<void()> work) { held.push_back(std::move(work)); };
  for (int i = 0; i < 2 * kCancelsAtOnce; ++i) RequestCancel(conn_, hold);
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kCancelsAtOnce));
  EXPECT_EQ(CancelsUnderWay(), kCancelsAtOnce);
  held.clear();  // each slot goes back with its request
  EXPECT_EQ(CancelsUnderWay(), 0);
}

}  // namespace
