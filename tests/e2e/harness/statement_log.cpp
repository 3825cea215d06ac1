/*
 * Makes the statement log comparable across runs by replacing dates and elapsed times with fixed
 * marks, and builds expected error records in the same form. The line number in such a record is
 * looked up in the handler source at run time, so moving the call there needs no change in the
 * tests.
 */
#include "tests/e2e/harness/statement_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace e2e {
namespace {

constexpr std::string_view kHandlers = "internals/auth/handler.cpp";

// The number of the one line of a source file that holds `text`, or 0 (and a test failure).
int SourceLine(std::string_view file, std::string_view text) {
  std::ifstream in(std::string(AUTHSVC_SOURCE_DIR) + "/" + std::string(file));
  int found = 0;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(text) == std::string::npos) continue;
    // A second match makes the line ambiguous, so the result is 0 rather than the first hit.
    if (found != 0) {
      ADD_FAILURE() << file << " holds " << text << " more than once";
      return 0;
    }
    found = number;
  }
  if (found == 0) ADD_FAILURE() << file << " does not hold " << text;
  return found;
}

}  // namespace

std::string ComparableLog(const std::string& out) {
  static const std::regex kDate(R"(\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
  static const std::regex kElapsed(R"(\[[0-9]+\.[0-9]{3}ms\] )");
  // Dates are matched only right after \r\n, so one inside a value whose line breaks are escaped
  // stays as it is.
  return std::regex_replace(std::regex_replace(out, kDate, "\r\n<date> "), kElapsed, "[<ms>ms] ");
}

std::string HandlerErrorRecord(std::string_view call, std::string_view error,
                               std::string_view sql) {
  return "\r\n<date> \x1b[31;1m" + std::string(kHandlers) + ":" +
         std::to_string(SourceLine(kHandlers, call)) + " \x1b[35;1m" + std::string(error) +
         "\n\x1b[0m\x1b[33m[<ms>ms] \x1b[34;1m[rows:0]\x1b[0m " + std::string(sql) + "\n";
}

}  // namespace e2e
