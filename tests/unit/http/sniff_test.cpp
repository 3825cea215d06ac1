/*
 * Pins which content type http::DetectContentType gives a body, judged from its bytes alone. Each
 * SniffCase pairs a body with the type expected, and the one parameterized test compares the whole
 * string, charset included, so a further rule needs just a further row.
 */
#include "internals/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SniffCase {
  std::string body;
  std::string_view type;
};
// googletest picks this up by argument-dependent lookup when it prints a parameter. Sixteen bytes
// keep the 601-byte body from flooding the output.
void PrintTo(const SniffCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.body.substr(0, 16));
}

class DetectContentType : public ::testing::TestWithParam<SniffCase> {};
TEST_P(DetectContentType, FollowsTheSniffingRules) {
  EXPECT_EQ(http::DetectContentType(GetParam().body), GetParam().type);
}
// Bodies that hold a zero byte are built with an explicit length, because a plain literal would
// end at the first zero: "a\x00" would shrink to "a" and be sniffed as text.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DetectContentType,
    ::testing::Values(
        SniffCase{"ok", "text/plain; charset=utf-8"},
        SniffCase{"404 page not found\n", "text/plain; charset=utf-8"},
        SniffCase{"{\"Token\":\"x\"}\n", "text/plain; charset=utf-8"},
        SniffCase{"  <HtMl><body>", "text/html; charset=utf-8"},
        SniffCase{"<!DOCTYPE html>", "text/html; charset=utf-8"},
        SniffCase{"<p>", "text/html; charset=utf-8"},
        SniffCase{"<pre>", "text/plain; charset=utf-8"},  // "<p" needs a space or ">" after it
        SniffCase{"\n<?xml version", "text/xml; charset=utf-8"},
        SniffCase{"%PDF-1.7", "application/pdf"},
        SniffCase{"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
        SniffCase{std::string("\xfe\xff\x00h", 4), "text/plain; charset=utf-16be"},
        SniffCase{"GIF89a....", "image/gif"}, SniffCase{"\x89PNG\r\n\x1a\n....", "image/png"},
        SniffCase{std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
        SniffCase{std::string("\x00\x00\x00\x18"
                              "ftypmp42\x00\x00\x00\x00mp42isom",
                              24),
                  "video/mp4"},
        SniffCase{std::string("a\x00", 2), "application/octet-stream"},
        SniffCase{"\x1b[31m", "text/plain; charset=utf-8"},  // ESC is not a binary byte
        SniffCase{"\x01", "application/octet-stream"},
        SniffCase{"caf\xc3\xa9 \x7f", "text/plain; charset=utf-8"},
        SniffCase{std::string(600, 'a') + '\x00', "text/plain; charset=utf-8"}));  // past 512 bytes

}  // namespace
