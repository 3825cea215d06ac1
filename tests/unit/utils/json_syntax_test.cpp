/*
 * Checks the errors for malformed JSON: which byte is blamed, how it is quoted, what the parser
 * was expecting, and how deep containers may nest. Whole bodies go through Parse, and a syntax
 * error must leave the record at its kUntouched texts even if good members came before it. The
 * quoting of a byte is also tested on its own, through CharLiteral, for values that the body table
 * does not reach.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "internals/utils/json_scan.hpp"
#include "tests/unit/support/repeat.hpp"
#include "tests/unit/utils/parse.hpp"

namespace {

using utils_test::kUntouched;
using utils_test::Parse;
using utils_test::Visible;

struct SyntaxCase {
  std::string body;
  std::string error;
};

std::ostream& operator<<(std::ostream& os, const SyntaxCase& c) {
  return os << '"' << Visible(c.body) << '"';
}

class SyntaxError : public ::testing::TestWithParam<SyntaxCase> {};

// Comparing the whole record proves that syntax is settled before anything is stored: several rows
// hold a valid "Name":"a" ahead of the fault.
TEST_P(SyntaxError, ReportsTheByteAndContextAndLeavesTheRecordUntouched) {
  auto parsed = Parse(GetParam().body);
  EXPECT_EQ(parsed.error, GetParam().error);
  EXPECT_EQ(parsed.record, kUntouched);
}

// The message names the first byte that cannot continue the text and the state it was met in. For
// 01 inside an object, 0 is already a complete number, so the 1 is blamed for standing where a
// comma or brace belongs. In a broken literal the expected letter is the next one of the word, so
// "fals3" wants 'e'. A multi-byte character is blamed by its first byte alone: the mark ef bb bf
// is reported as ef, shown as U+00EF.
INSTANTIATE_TEST_SUITE_P(
    EveryContext, SyntaxError,
    ::testing::Values(
        SyntaxCase{"<html>", "invalid character '<' looking for beginning of value"},
        SyntaxCase{"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
        SyntaxCase{"[1,]", "invalid character ']' looking for beginning of value"},
        SyntaxCase{R"({"Name":})", "invalid character '}' looking for beginning of value"},
        SyntaxCase{"'a'", R"(invalid character '\'' looking for beginning of value)"},
        SyntaxCase{R"({"Name":"a",})",
                   "invalid character '}' looking for beginning of object key string"},
        SyntaxCase{"{Name:1}", "invalid character 'N' looking for beginning of object key string"},
        SyntaxCase{R"({"Name" "a"})", R"(invalid character '"' after object key)"},
        SyntaxCase{R"({"Name"})", "invalid character '}' after object key"},
        SyntaxCase{R"({"Name":"a" "Email":"b"})",
                   R"(invalid character '"' after object key:value pair)"},
        SyntaxCase{R"({"Name":01})", "invalid character '1' after object key:value pair"},
        SyntaxCase{R"({"Name":"a"])", "invalid character ']' after object key:value pair"},
        SyntaxCase{"[1 2]", "invalid character '2' after array element"},
        SyntaxCase{"[true}", "invalid character '}' after array element"},
        SyntaxCase{"{\"Name\":\"a\tb\"}", R"(invalid character '\t' in string literal)"},
        SyntaxCase{"\"\x01\"", R"(invalid character '\x01' in string literal)"},
        SyntaxCase{R"({"Name":"\x"})", "invalid character 'x' in string escape code"},
        SyntaxCase{R"("\'")", R"(invalid character '\'' in string escape code)"},
        SyntaxCase{R"({"Name":"\u12g4"})",
                   R"(invalid character 'g' in \u hexadecimal character escape)"},
        SyntaxCase{R"("\u00")", R"(invalid character '"' in \u hexadecimal character escape)"},
        SyntaxCase{"-a", "invalid character 'a' in numeric literal"},
        SyntaxCase{R"({"Name":-})", "invalid character '}' in numeric literal"},
        SyntaxCase{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        SyntaxCase{"[0.]", "invalid character ']' after decimal point in numeric literal"},
        SyntaxCase{"1e+x", "invalid character 'x' in exponent of numeric literal"},
        SyntaxCase{R"({"Name":2E})", "invalid character '}' in exponent of numeric literal"},
        SyntaxCase{"tx", "invalid character 'x' in literal true (expecting 'r')"},
        SyntaxCase{"trUe", "invalid character 'U' in literal true (expecting 'u')"},
        SyntaxCase{"[tru]", "invalid character ']' in literal true (expecting 'e')"},
        SyntaxCase{"fals3", "invalid character '3' in literal false (expecting 'e')"},
        SyntaxCase{"{\"Name\":fa\x80}",
                   R"(invalid character '\u0080' in literal false (expecting 'l'))"},
        SyntaxCase{"nUll", "invalid character 'U' in literal null (expecting 'u')"},
        SyntaxCase{"[nul1]", "invalid character '1' in literal null (expecting 'l')"},
        // A syntax error is reported although a type mismatch came first.
        SyntaxCase{R"({"Name":5,"Email":"a",})",
                   "invalid character '}' looking for beginning of object key string"}));

// The bad byte is the last one that arrived, so the fault is found before the end of input, where
// the read error would count.
TEST(SyntaxError, WinsOverTheReadErrorThatFollowsIt) {
  auto parsed = Parse("{\"Name\":\"a\"<", "http: request body over the 1 MiB limit");
  EXPECT_EQ(parsed.error, "invalid character '<' after object key:value pair");
}

struct QuoteCase {
  unsigned char byte;
  std::string quoted;
};

std::ostream& operator<<(std::ostream& os, const QuoteCase& c) {
  return os << "byte " << static_cast<int>(c.byte);
}

class CharLiteral : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(CharLiteral, WritesTheByteAsACharacterLiteral) {
  EXPECT_EQ(utils::detail::CharLiteral(GetParam().byte), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, CharLiteral,
    ::testing::Values(
        QuoteCase{'A', "'A'"}, QuoteCase{' ', "' '"}, QuoteCase{'~', "'~'"}, QuoteCase{'"', "'\"'"},
        QuoteCase{'\'', R"('\'')"}, QuoteCase{'\\', R"('\\')"}, QuoteCase{0x00, R"('\x00')"},
        QuoteCase{0x07, R"('\a')"}, QuoteCase{0x08, R"('\b')"}, QuoteCase{0x09, R"('\t')"},
        QuoteCase{0x0a, R"('\n')"}, QuoteCase{0x0b, R"('\v')"}, QuoteCase{0x0c, R"('\f')"},
        QuoteCase{0x0d, R"('\r')"}, QuoteCase{0x1b, R"('\x1b')"}, QuoteCase{0x1f, R"('\x1f')"},
        QuoteCase{0x7f, R"('\x7f')"}, QuoteCase{0x80, R"('\u0080')"},
        QuoteCase{0x9f, R"('\u009f')"}, QuoteCase{0xa0, R"('\u00a0')"},
        QuoteCase{0xad, R"('\u00ad')"}, QuoteCase{0xa1, "'\xc2\xa1'"},
        QuoteCase{0xac, "'\xc2\xac'"}, QuoteCase{0xae, "'\xc2\xae'"}, QuoteCase{0xc3, "'\xc3\x83'"},
        QuoteCase{0xef, "'\xc3\xaf'"}, QuoteCase{0xff, "'\xc3\xbf'"}));

// The members after the skipped value must still be stored, so the skip has to end exactly at the
// last closing bracket.
TEST(Depth, TenThousandOpenContainersInsideAnUnknownKeyAreSkipped) {
  // The object is the first container, the arrays the other 9,999.
  auto parsed =
      Parse(R"({"X":)" + Repeat("[", 9999) + Repeat("]", 9999) + R"(,"Email":"e","Name":"n"})");
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.record.Email, "e");
  EXPECT_EQ(parsed.record.Name, "n");
}

// The outer object and the 9,999 nested ones reach the limit of 10,000 exactly; the innermost
// holds the number 1.
TEST(Depth, ObjectsNestTenThousandDeepInsideAnUnknownKey) {
  std::string nested;
  for (int i = 0; i < 9999; ++i) nested += R"({"a":)";
  nested += "1" + Repeat("}", 9999);
  auto parsed = Parse(R"({"Email":"e","X":)" + nested + "}");
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.record.Email, "e");
}

// One object and 10,000 arrays make 10,001. The error comes at the opening byte that exceeds the
// limit, before the missing closers could matter, and it quotes that byte, '[' or '{'. Being a
// syntax error, it also keeps the earlier "Email":"e" out of the record.
TEST(Depth, TheTenThousandAndFirstOpenContainerIsAnError) {
  auto parsed = Parse(R"({"Email":"e","X":)" + Repeat("[", 10000));
  EXPECT_EQ(parsed.error, "invalid character '[' exceeded max depth");
  EXPECT_EQ(parsed.record, kUntouched);
  EXPECT_EQ(Parse(Repeat("[", 10000) + "{").error, "invalid character '{' exceeded max depth");
}

// Exactly at the limit the scan succeeds, so the complaint is about the type and not the depth.
TEST(Depth, TenThousandDeepArrayAtTheTopIsATypeMismatch) {
  EXPECT_EQ(Parse(Repeat("[", 10000) + Repeat("]", 10000)).error,
            "json: cannot unmarshal array into value of type auth.RegisterRequest");
}

}  // namespace
