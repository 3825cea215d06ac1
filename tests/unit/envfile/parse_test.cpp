/*
 * Checks envfile::Parse, the step that turns text into an ordered list of names and values without
 * touching the environment. Nearly all cases are rows of one table: ParseTable parses the row's
 * text and expects either exactly the listed entries or an error with a reason. The rows are
 * grouped by names, by the three ways to write a value and by the expansion of references. The
 * plain tests at the end cover the limit on expanded text and the wording of an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/envfile.hpp"

namespace envfile {

// Must stand in the namespace of Entry, because GoogleTest finds PrintTo through the argument's
// type. PrintToString quotes and escapes the texts, so blanks and control bytes stay visible in a
// failure message.
void PrintTo(const Entry& entry, std::ostream* out) {
  *out << ::testing::PrintToString(entry.name) << "=" << ::testing::PrintToString(entry.value);
}

}  // namespace envfile

namespace {

using namespace std::literals;
using envfile::Entry;
using Entries = std::vector<Entry>;

// `want` is empty when the text is malformed.
struct ParseCase {
  // Becomes part of the test's name, so it must be letters and digits and unique within its group.
  std::string_view label;
  // Views a literal, which outlives the tests. Texts with a zero byte need the "sv" suffix to keep
  // their full length.
  std::string_view text;
  std::optional<Entries> want;
};

void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.text);
}

// Not the same as Entries{}, which stands for a successful parse that found no statement.
const std::optional<Entries> kMalformed;

std::string Label(const ::testing::TestParamInfo<ParseCase>& info) {
  return std::string(info.param.label);
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesEntriesOrFails) {
  const ParseCase& c = GetParam();
  const auto got = envfile::Parse(c.text);
  if (!c.want) {
    // The message is built only when the assertion fails, and then `got` does hold a value to
    // print.
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(*got);
    // A failure must also give a reason; only ReasonNamesTheLine checks its wording.
    EXPECT_FALSE(got.error().text.empty());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Compares the whole list, so order and repeated names count.
  EXPECT_EQ(*got, *c.want);
}

// A line without a separator is accepted only when the text ends there: "B c" as the last line
// gives an entry with an empty name, while the same thing before a line feed is malformed (see the
// group Names). "export" is dropped only when a blank follows it and more text comes after, so
// "exportA" and "export=1" keep it as part of the name. A closing quote ends its statement, so
// B="2"C=3 on one line gives two entries.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParseTable,
    ::testing::Values(
        ParseCase{"EmptyText", "", Entries{}},
        ParseCase{"OnlyBlankLinesAndComments", "\n  \n# one\n\t# two\n\n", Entries{}},
        ParseCase{"CommentRunningToEndOfText", "A=1\n# last", Entries{{"A", "1"}}},
        ParseCase{"OneStatementPerLine", "A=1\nB=2\n", Entries{{"A", "1"}, {"B", "2"}}},
        ParseCase{"ColonSeparates", "A:1", Entries{{"A", "1"}}},
        ParseCase{"BlanksAroundSeparator", "A = 1\nB : 2\n", Entries{{"A", "1"}, {"B", "2"}}},
        ParseCase{"FirstSeparatorWins", "A:B=C\nD=E:F", Entries{{"A", "B=C"}, {"D", "E:F"}}},
        ParseCase{"RepeatedNameKeptInOrder", "A=1\nA=2", Entries{{"A", "1"}, {"A", "2"}}},
        ParseCase{"CrLfLines", "A=1\r\nB=2\r\n", Entries{{"A", "1"}, {"B", "2"}}},
        ParseCase{"UnicodeWhiteSpaceBeforeStatement",
                  "\xE3\x80\x80\xE2\x80\x83\xC2\xA0\xC2\x85"
                  "A=1",
                  Entries{{"A", "1"}}},
        ParseCase{"LastLineWithoutSeparatorIsEmptyName", "A=1\nB c",
                  Entries{{"A", "1"}, {"", "B c"}}},
        ParseCase{"EmptyNameBeforeSeparator", "=1", Entries{{"", "1"}}},
        ParseCase{"ExportPrefix", "export A=1\nexport\t \tB=2", Entries{{"A", "1"}, {"B", "2"}}},
        ParseCase{"ExportGluedToName", "exportA=1", Entries{{"exportA", "1"}}},
        ParseCase{"ExportAsName", "export=1\nexport:2", Entries{{"export", "1"}, {"export", "2"}}},
        ParseCase{"ExportAloneAtEndIsEmptyName", "export", Entries{{"", "export"}}},
        ParseCase{"ExportWithNameAtEnd", "export A", Entries{{"", "A"}}},
        // U+00A0 written in UTF-8 is a blank; the byte 0xA0 alone is not a character.
        ParseCase{"ExportBeforeEncodedNoBreakSpace",
                  "export\xC2\xA0"
                  "A=1",
                  Entries{{"A", "1"}}},
        ParseCase{"ExportBeforeLoneA0Byte",
                  "export\xA0"
                  "A=1",
                  Entries{{"export\xA0"
                           "A",
                           "1"}}},
        ParseCase{"NextStatementAfterClosingQuote", "A='1' B=\"2\"C=3 # c\n",
                  Entries{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        ParseCase{"CommentAfterClosingQuote", "A='1' # c\nB=2", Entries{{"A", "1"}, {"B", "2"}}},
        ParseCase{"WordAfterClosingQuoteAtEnd", "A='1'x", Entries{{"A", "1"}, {"", "x"}}}),
    Label);

INSTANTIATE_TEST_SUITE_P(
    Names, ParseTable,
    ::testing::Values(
        ParseCase{"LettersDigitsUnderscoreDot", "a.B_1=x", Entries{{"a.B_1", "x"}}},
        ParseCase{"BlankInsideKept", "MY VAR=1", Entries{{"MY VAR", "1"}}},
        ParseCase{"LoneCarriageReturnInsideKept", "A\rB=1", Entries{{"A\rB", "1"}}},
        ParseCase{"TrailingBlanksRemoved", "A \t\v\f=1", Entries{{"A", "1"}}},
        ParseCase{"TrailingEncodedNoBreakSpaceRemoved", "A\xC2\xA0\xC2\x85=1", Entries{{"A", "1"}}},
        // Each byte of the name is judged alone; trimming decodes characters.
        ParseCase{"TrailingLoneA0ByteKept", "A\xA0=1", Entries{{"A\xA0", "1"}}},
        ParseCase{"LeadingLoneA0ByteKept",
                  "\xA0"
                  "A=1",
                  Entries{{"\xA0"
                           "A",
                           "1"}}},
        ParseCase{"Latin1Letters", "\xE9t\xE9\xAA\xB5=1", Entries{{"\xE9t\xE9\xAA\xB5", "1"}}},
        ParseCase{"Latin1Numbers", "N\xB2\xB3\xB9\xBC\xBD\xBE=1",
                  Entries{{"N\xB2\xB3\xB9\xBC\xBD\xBE", "1"}}},
        ParseCase{"Utf8LetterWhoseBytesAllPass", "\xC2\xB5=1", Entries{{"\xC2\xB5", "1"}}},
        ParseCase{"Utf8LetterWithFailingByte", "\xC3\xA9=1", kMalformed},
        ParseCase{"MultiplicationSign",
                  "A\xD7"
                  "B=1",
                  kMalformed},
        ParseCase{"Dash", "A-B=1", kMalformed}, ParseCase{"Dollar", "$A=1", kMalformed},
        ParseCase{"HashAfterName", "A #c\n", kMalformed},
        ParseCase{"ByteOrderMark",
                  "\xEF\xBB\xBF"
                  "A=1",
                  kMalformed},
        ParseCase{"ZeroByte", "A\0B=1"sv, kMalformed},
        ParseCase{"LineWithoutSeparator", "A=1\nWORD\nB=2", kMalformed},
        ParseCase{"WordAfterClosingQuoteThenLineFeed", "A='1'x\n", kMalformed},
        ParseCase{"ExportThenEndOfText", "A=1\nexport \t", kMalformed},
        ParseCase{"ExportThenLineFeed", "export \nA=1", kMalformed}),
    Label);

INSTANTIATE_TEST_SUITE_P(
    SingleQuoted, ParseTable,
    ::testing::Values(ParseCase{"Plain", "A='x y'", Entries{{"A", "x y"}}},
                      ParseCase{"Empty", "A=''", Entries{{"A", ""}}},
                      ParseCase{"NothingProcessed", "B=b\nA='a\\nb $B ${B} # c'",
                                Entries{{"B", "b"}, {"A", "a\\nb $B ${B} # c"}}},
                      ParseCase{"SpansLines", "A='a\r\nb\n'", Entries{{"A", "a\nb\n"}}},
                      ParseCase{"EscapedQuoteDoesNotClose", "A='it\\'s'", Entries{{"A", "it\\'s"}}},
                      ParseCase{"QuotesTrimmedFromEnds", "A='\\'x\\''", Entries{{"A", "\\'x\\"}}},
                      ParseCase{"BytesKept", "A='\xFF\xC0'", Entries{{"A", "\xFF\xC0"}}},
                      ParseCase{"BlanksAfterSeparatorSkipped", "A= \t'x'", Entries{{"A", "x"}}},
                      ParseCase{"Unterminated", "A='x", kMalformed},
                      ParseCase{"UnterminatedAfterEscapedQuote", "A='x\\'\n", kMalformed}),
    Label);

INSTANTIATE_TEST_SUITE_P(
    DoubleQuoted, ParseTable,
    ::testing::Values(
        ParseCase{"Plain", "A=\"x y\"", Entries{{"A", "x y"}}},
        ParseCase{"Empty", "A=\"\"", Entries{{"A", ""}}},
        ParseCase{"LineFeedAndCarriageReturnEscapes", "A=\"a\\nb\\rc\"", Entries{{"A", "a\nb\rc"}}},
        ParseCase{"OtherEscapesGiveTheCharacter", "A=\"\\t\\q\\'\"", Entries{{"A", "tq'"}}},
        ParseCase{"TwoBackslashesGiveOne", "A=\"a\\\\b\"", Entries{{"A", "a\\b"}}},
        // The first pass keeps "\\" whole, so the "n" after it is plain; the second leaves "\n".
        ParseCase{"EscapedBackslashBeforeN", "A=\"\\\\n\"", Entries{{"A", "\\n"}}},
        ParseCase{"EscapedQuoteInside", "A=\"a\\\"b\"", Entries{{"A", "a\"b"}}},
        // The escaped quote is trimmed as a quote at the end; its backslash stays.
        ParseCase{"EscapedQuoteAtEnd", "A=\"a\\\"\"", Entries{{"A", "a\\"}}},
        ParseCase{"EscapedQuotesAroundWord", "A=\"say \\\"hi\\\"\"", Entries{{"A", "say \"hi\\"}}},
        ParseCase{"BackslashBeforeClosingQuoteRunsOn", "A=\"a\\\" B=\"\n",
                  Entries{{"A", "a\" B="}}},
        ParseCase{"BackslashBeforeClosingQuoteUnterminated", "A=\"a\\\"\n", kMalformed},
        ParseCase{"SpansLines", "A=\"a\nb\"", Entries{{"A", "a\nb"}}},
        ParseCase{"SpansCrLfLines", "A=\"a\r\nb\"\r\nB=1", Entries{{"A", "a\nb"}, {"B", "1"}}},
        ParseCase{"BackslashBeforeLineBreakDropped", "A=\"a\\\nb\"", Entries{{"A", "a\nb"}}},
        ParseCase{"BytesKept", "A=\"\xFF\"", Entries{{"A", "\xFF"}}},
        ParseCase{"Expanded", "B=b\nA=\"<$B>\"", Entries{{"B", "b"}, {"A", "<b>"}}},
        ParseCase{"EscapedDollarNotExpanded", "B=b\nA=\"\\$B\"", Entries{{"B", "b"}, {"A", "$B"}}},
        // "\\" becomes one backslash, which then escapes the reference.
        ParseCase{"EscapedBackslashBeforeDollar", "B=b\nA=\"\\\\$B\"",
                  Entries{{"B", "b"}, {"A", "$B"}}},
        ParseCase{"Unterminated", "A=\"x", kMalformed},
        ParseCase{"UnterminatedAfterGoodLines", "A=1\nB=2\nC=\"x\nD=4\n", kMalformed}),
    Label);

// A comment starts at the last "#" on the line that has a blank before it, so "a # b # c" keeps "a
// # b". A "#" as the first character of the value belongs to the value. A carriage return ends a
// value once it has begun, and the next statement may follow on the same line. Unlike in quoted
// values, bytes that are not valid UTF-8 are replaced, each by one U+FFFD (EF BF BD): E2 80 before
// "x" gives two of them, F4 90 80 80 gives four.
INSTANTIATE_TEST_SUITE_P(
    Unquoted, ParseTable,
    ::testing::Values(
        ParseCase{"BlanksTrimmed", "A=  a b \t\n", Entries{{"A", "a b"}}},
        ParseCase{"EncodedNoBreakSpacesTrimmed",
                  "A=\xC2\xA0"
                  "a\xC2\xA0",
                  Entries{{"A", "a"}}},
        ParseCase{"EmptyAtLineFeed", "A=\nB=", Entries{{"A", ""}, {"B", ""}}},
        ParseCase{"EmptyAfterBlanks", "A=  \t", Entries{{"A", ""}}},
        ParseCase{"CommentAfterBlank", "A=a #c", Entries{{"A", "a"}}},
        ParseCase{"LastCommentOnLineCounts", "A=a # b # c", Entries{{"A", "a # b"}}},
        ParseCase{"HashWithoutBlankKept", "A=a#b", Entries{{"A", "a#b"}}},
        ParseCase{"HashAsFirstCharacterKept", "A= #x\nB=#y", Entries{{"A", "#x"}, {"B", "#y"}}},
        ParseCase{"HashFirstThenComment", "A=# b # c", Entries{{"A", "# b"}}},
        ParseCase{"TabBeforeHash", "A=a\t#c", Entries{{"A", "a"}}},
        ParseCase{"EncodedNoBreakSpaceBeforeHash", "A=a\xC2\xA0#c", Entries{{"A", "a"}}},
        ParseCase{"BackslashesKept", "A=a\\nb\\\\", Entries{{"A", "a\\nb\\\\"}}},
        ParseCase{"QuotesInsideKept", "A=a'b\"c", Entries{{"A", "a'b\"c"}}},
        ParseCase{"EndsAtCarriageReturn", "A=a\rB=2", Entries{{"A", "a"}, {"B", "2"}}},
        // A carriage return is a blank, so right after the separator it is skipped.
        ParseCase{"CarriageReturnAfterSeparatorSkipped", "A=\rb", Entries{{"A", "b"}}},
        ParseCase{"ZeroByteKept", "A=a\0b"sv, Entries{{"A", "a\0b"s}}},
        ParseCase{"ValidUtf8Kept", "A=\xE6\x97\xA5\xF0\x9F\x98\x80",
                  Entries{{"A", "\xE6\x97\xA5\xF0\x9F\x98\x80"}}},
        ParseCase{"InvalidByteReplaced",
                  "A=a\xFF"
                  "b",
                  Entries{{"A",
                           "a\xEF\xBF\xBD"
                           "b"}}},
        ParseCase{"TruncatedSequenceReplacedPerByte", "A=\xE2\x80x",
                  Entries{{"A", "\xEF\xBF\xBD\xEF\xBF\xBDx"}}},
        ParseCase{"OverlongReplacedPerByte", "A=\xC0\x80",
                  Entries{{"A", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        ParseCase{"SurrogateReplacedPerByte", "A=\xED\xA0\x80",
                  Entries{{"A", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        ParseCase{"BeyondLastCodePointReplacedPerByte", "A=\xF4\x90\x80\x80",
                  Entries{{"A", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        // Only characters are blanks here: the lone byte 0xA0 is invalid and replaced.
        ParseCase{"LoneA0ByteNotTrimmed", "A=\xA0x\xA0",
                  Entries{{"A", "\xEF\xBF\xBDx\xEF\xBF\xBD"}}}),
    Label);

// A referenced name is made of capitals, digits and underscores and ends at the first other
// character: $Path is $P followed by "ath", hence "path", while $path has no name and stays as
// text. A brace is skipped on either side whether or not it has a partner, so ${B:-x} yields b and
// the plain text ":-x}". A backslash before the reference is dropped and keeps it unexpanded; of
// two backslashes the first remains. Inserted text is not searched again, so a value of "$C"
// arrives as "$C".
INSTANTIATE_TEST_SUITE_P(
    Expansion, ParseTable,
    ::testing::Values(
        ParseCase{"DefinedAbove", "B=b\nA=${B}c", Entries{{"B", "b"}, {"A", "bc"}}},
        ParseCase{"DefinedBelowNotSeen", "A=${B}c\nB=b", Entries{{"A", "c"}, {"B", "b"}}},
        ParseCase{"BracesOptionalAndUnmatched", "B=b\nA=$B|${B|$B}|${B}",
                  Entries{{"B", "b"}, {"A", "b|b|b|b"}}},
        ParseCase{"LowerCaseEndsName", "P=p\nA=$path $Path",
                  Entries{{"P", "p"}, {"A", "$path path"}}},
        ParseCase{"NameCharacters", "B_1=x\nA=$B_1.$B_1z", Entries{{"B_1", "x"}, {"A", "x.xz"}}},
        ParseCase{"NoOperators", "B=b\nA=${B:-x}", Entries{{"B", "b"}, {"A", "b:-x}"}}},
        ParseCase{"ReferenceWithoutNameKept", "A=$ ${ $} $", Entries{{"A", "$ ${ $} $"}}},
        ParseCase{"DollarBeforeReference", "B=b\nA=$$B", Entries{{"B", "b"}, {"A", "$b"}}},
        ParseCase{"EscapedReferenceKeptAsText", "B=b\nA=\\$B \\${B}",
                  Entries{{"B", "b"}, {"A", "$B ${B}"}}},
        ParseCase{"BackslashBeforeEscapedReference", "B=b\nA=\\\\$B",
                  Entries{{"B", "b"}, {"A", "\\$B"}}},
        ParseCase{"UndefinedIsEmpty", "A=<$NOT_DEFINED_ANYWHERE>", Entries{{"A", "<>"}}},
        ParseCase{"EnvironmentNotConsulted", "A=$PATH$HOME", Entries{{"A", ""}}},
        ParseCase{"LatestDefinitionAbove", "B=1\nB=2\nA=$B\nB=3",
                  Entries{{"B", "1"}, {"B", "2"}, {"A", "2"}, {"B", "3"}}},
        ParseCase{"OwnEarlierDefinition", "A=x\nA=${A}y", Entries{{"A", "x"}, {"A", "xy"}}},
        ParseCase{"ReplacementNotExpandedAgain", "B='$C'\nC=c\nA=$B",
                  Entries{{"B", "$C"}, {"C", "c"}, {"A", "$C"}}},
        ParseCase{"ReplacementInsertedUnchanged", "B='\xFF'\nA=$B",
                  Entries{{"B", "\xFF"}, {"A", "\xFF"}}},
        ParseCase{"NameWithLowerCaseNeverReferenced", "b=1\nA=$b",
                  Entries{{"b", "1"}, {"A", "$b"}}},
        // A "(" after "$" is read like the reference without it; a ")" is plain text.
        ParseCase{"ParenthesisBeforeName", "B=b\nA=$(B)", Entries{{"B", "b"}, {"A", "b)"}}},
        ParseCase{"ParenthesisBeforeBrace", "B=b\nA=$({B})", Entries{{"B", "b"}, {"A", "b)"}}},
        ParseCase{"ParenthesisWithoutName", "A=$( $(b) $({", Entries{{"A", "$( $(b) $({"}}},
        ParseCase{"EscapedParenthesisReference", "B=b\nA=\\$(B)",
                  Entries{{"B", "b"}, {"A", "$(B)"}}}),
    Label);

// B copies 1,400 KiB out of a file of about 700 KiB, and this must still be accepted. The limit on
// copied text therefore has to leave room for at least twice the file size here.
TEST(Parse, ReferencesMayCopyAboutTheFileSize) {
  const std::string big(700 * 1024, 'x');
  const auto got = envfile::Parse("A=" + big + "\nB=$A$A\n");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Stops the test before the index below could reach past the end of the list.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].value, big + big);
}

// Each line doubles the one before it, so A20 would hold 16 * 2^20 bytes, that is 16 MiB, from a
// text of about 250 bytes. Parse has to give up with an error and not build such values.
TEST(Parse, FailsWhenReferencesMultiplyText) {
  std::string text = "A0=0123456789abcdef\n";
  for (int i = 1; i <= 20; ++i) {
    text += "A" + std::to_string(i) + "=$A" + std::to_string(i - 1) + "$A" + std::to_string(i - 1) +
            "\n";
  }
  EXPECT_FALSE(envfile::Parse(text).has_value());
}

TEST(Parse, ReasonNamesTheLine) {
  const auto got = envfile::Parse("A=1\r\n\r\nB-C=2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "line 3: \"-\" in a variable name");
}

}  // namespace
