/*
 * Checks the JSON text the encoder writes, from single string literals up to objects built from
 * member lists, maps and records. The escape table fixes the exact bytes of a literal, the object
 * tests fix member order and key names, and the last test feeds encoded objects to the decoder to
 * show that the two agree.
 */
#include "internals/utils/json_encode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internals/auth/bodies.hpp"
#include "tests/unit/utils/parse.hpp"

namespace {

using utils_test::Parse;
using utils_test::Visible;

struct EscapeCase {
  std::string text;
  std::string json;
};

std::ostream& operator<<(std::ostream& os, const EscapeCase& c) {
  return os << Visible(c.text);
}

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, WritesTheStringLiteral) {
  std::string out;
  utils::AppendJsonString(out, GetParam().text);
  EXPECT_EQ(Visible(out), Visible(GetParam().json));
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Escaping,
    ::testing::Values(EscapeCase{"", R"("")"}, EscapeCase{"plain text", R"("plain text")"},
                      EscapeCase{"/'`", R"("/'`")"}, EscapeCase{R"(a"b\c)", R"("a\"b\\c")"},
                      EscapeCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                      EscapeCase{std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
                      EscapeCase{"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
                      EscapeCase{"\x7f", "\"\x7f\""},
                      EscapeCase{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
                      EscapeCase{"\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
                      EscapeCase{"\xe2\x80\xa7\xe2\x80\xaa",
                                 "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours stay raw
                      EscapeCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
                      EscapeCase{"\xff", R"("\ufffd")"}, EscapeCase{"a\xc3", R"("a\ufffd")"},
                      EscapeCase{"\xc3(", R"("\ufffd(")"},
                      EscapeCase{"\xe2\x80", R"("\ufffd\ufffd")"},  // a U+2028 cut short
                      EscapeCase{"\xc0\xaf", R"("\ufffd\ufffd")"},
                      EscapeCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                      EscapeCase{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}));

TEST(EncodeObject, KeepsTheGivenOrderOfMembers) {
  const std::array members{utils::TextMember{"b", "1"}, utils::TextMember{"a", "<2>"}};
  EXPECT_EQ(utils::EncodeObject(members), R"({"b":"1","a":"\u003c2\u003e"})");
  EXPECT_EQ(utils::EncodeObject(std::span<const utils::TextMember>{}), "{}");
}

// Order follows the unescaped keys: "<" is 3c and precedes "Z", 5a. Sorted by its escaped form it
// would come after "Z", since a backslash is 5c. The bytes of é start with c3 and sort last, which
// holds because std::string compares bytes as unsigned.
TEST(EncodeObject, OrdersMapKeysByBytesAndEscapesThem) {
  const std::map<std::string, std::string> members{
      {"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"Z", "0"}, {"<", "4"}};
  EXPECT_EQ(utils::EncodeObject(members),
            "{\"\\u003c\":\"4\",\"Z\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
  EXPECT_EQ(utils::EncodeObject(std::map<std::string, std::string>{}), "{}");
}

// The key may differ from the field's name: the one text of a Response goes out under "Token".
TEST(EncodeRecord, WritesTheFieldsInShapeOrderUnderTheirKeys) {
  EXPECT_EQ(utils::EncodeRecord(auth::Response{"Registration successful"}),
            R"({"Token":"Registration successful"})");
  EXPECT_EQ(utils::EncodeRecord(auth::RegisterRequest{"n", "e&", "p"}),
            R"({"Name":"n","Email":"e\u0026","Password":"p"})");
}

// What the encoder writes, the decoder reads back unchanged, for any well-formed text.
TEST(RoundTrip, EncodedTextsDecodeToThemselves) {
  const std::vector<std::string> texts{"",
                                       "plain",
                                       "\"\\/\b\f\n\r\t",
                                       std::string("\0\x01\x1f\x7f", 4),
                                       "<>&'",
                                       "\xe2\x80\xa8\xe2\x80\xa9",
                                       "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd"};
  for (const std::string& text : texts) {
    // The key must be one that Parse's record knows, or the text would be skipped and the name
    // left at its starting value.
    const std::string json =
        utils::EncodeObject(std::map<std::string, std::string>{{"Name", text}});
    auto parsed = Parse(json);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(Visible(parsed.record.Name), Visible(text)) << json;
  }
}

}  // namespace
