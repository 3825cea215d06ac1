/*
 * Checks the text of log records: the timestamp and line ending logger::Record adds, the two ways
 * of joining operands, and how logger::Fatal ends the process. LocalTime reads its numbers in the
 * machine's own time zone, so the expected timestamps need not change with it.
 */
#include "internals/log/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/unit/support/local_time.hpp"

namespace {

TEST(LoggerRecord, PadsEveryFieldButTheYearToTwoDigits) {
  EXPECT_EQ(logger::Record(LocalTime(2026, 3, 2, 9, 5, 3), "hello"), "2026/03/02 09:05:03 hello\n");
  EXPECT_EQ(logger::Record(LocalTime(2026, 12, 31, 23, 59, 59), "x"), "2026/12/31 23:59:59 x\n");
}

// Record adds a line feed unless the text already ends with one, and it strips none: "a\n\n" keeps
// both.
TEST(LoggerRecord, NeverEndsWithTwoLineFeeds) {
  auto when = LocalTime(2026, 1, 1, 0, 0, 0);
  EXPECT_EQ(logger::Record(when, "done\n"), "2026/01/01 00:00:00 done\n");
  EXPECT_EQ(logger::Record(when, ""), "2026/01/01 00:00:00 \n");
  EXPECT_EQ(logger::Record(when, "a\n\n"), "2026/01/01 00:00:00 a\n\n");
}

TEST(LoggerJoin, OrdinaryRecordsPutOneBlankBetweenAllOperands) {
  using logger::ToOperand;
  EXPECT_EQ(logger::JoinOrdinary({ToOperand("listening on"), ToOperand(":8080")}),
            "listening on :8080");
  EXPECT_EQ(logger::JoinOrdinary({ToOperand("a"), ToOperand(errors::Error{"b"}), ToOperand(3)}),
            "a b 3");
}

TEST(LoggerJoin, FatalRecordsPutBlanksOnlyBetweenTwoNonTexts) {
  using logger::ToOperand;
  errors::Error error{"boom"};
  EXPECT_EQ(logger::JoinFatal({ToOperand("Failed to connect to database:"), ToOperand(error)}),
            "Failed to connect to database:boom");
  EXPECT_EQ(logger::JoinFatal({ToOperand(error)}), "boom");
  EXPECT_EQ(logger::JoinFatal({ToOperand(error), ToOperand(7)}), "boom 7");
  EXPECT_EQ(logger::JoinFatal({ToOperand("a"), ToOperand("b")}), "ab");
  EXPECT_EQ(logger::JoinFatal({ToOperand(error), ToOperand("x"), ToOperand(error)}), "boomxboom");
}

// EXPECT_EXIT runs the call in a child process and matches the pattern against its standard error.
// The digits stay open because the time is the current one.
TEST(LoggerFatal, WritesTheRecordAndExitsWithStatusOne) {
  EXPECT_EXIT(logger::Fatal("Migration failed:", errors::Error{"ERROR: x (SQLSTATE 42P01)"}),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Migration "
              "failed:ERROR: x \\(SQLSTATE 42P01\\)\n$");
}

}  // namespace
