/*
 * Checks that Unix seconds come out as GMT date text, from zero to a year's last second.
 */
#include "internals/http/date.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FormatDate, WritesImfFixdateInGmt) {
  EXPECT_EQ(http::FormatDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::FormatDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::FormatDate(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
}

}  // namespace
