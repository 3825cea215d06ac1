/*
 * Drives the JSON decoder with whole bodies and checks both the error text and what the fields
 * hold afterwards. The outcome tables go through Parse, which starts from the kUntouched texts, so
 * a field still reading "email?" was left alone by the decoder. Tests that call DecodeJson build
 * their own slots to control the keys and the names used in errors, and DecodeRecord is tried on
 * further record types. A second kind of table splices string literals into a Name member to cover
 * escapes and raw bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "internals/auth/bodies.hpp"
#include "internals/utils/json_decode.hpp"
#include "tests/unit/utils/parse.hpp"

namespace {

using utils_test::kUntouched;
using utils_test::Parse;
using utils_test::Visible;

constexpr char kTooLarge[] = "http: request body over the 1 MiB limit";

// One body and its full outcome. body_error is the text of a read failure that struck after the
// bytes in body, nullopt a normal end. An empty error means success. The record is compared in
// failing rows too, because a type mismatch does not stop the other fields from being filled; a
// row that leaves it out expects no field to change.
struct OutcomeCase {
  std::string body;
  std::optional<std::string> body_error;
  std::string error;
  auth::RegisterRequest record = kUntouched;
};

std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) {
  os << '"' << Visible(c.body) << '"';
  if (c.body_error) os << " then " << *c.body_error;
  return os;
}

class Outcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, MatchesTheTable) {
  auto parsed = Parse(GetParam().body, GetParam().body_error);
  EXPECT_EQ(parsed.error, GetParam().error);
  EXPECT_EQ(parsed.record, GetParam().record);
}

// Where the bytes stop decides the error: nothing but blanks gives "EOF", a value already begun
// gives "unexpected EOF", and a read error, if there is one, is reported in place of either. The
// rows cut off after "Email":"a" still expect an untouched record, so a member that was read
// completely must not be stored before the whole object has ended.
INSTANTIATE_TEST_SUITE_P(
    EndOfBody, Outcome,
    ::testing::Values(
        OutcomeCase{"", {}, "EOF"}, OutcomeCase{" \t\r\n ", {}, "EOF"},
        OutcomeCase{"", "unexpected EOF", "unexpected EOF"},
        OutcomeCase{"  ", kTooLarge, kTooLarge},
        OutcomeCase{R"({"Email":"a")", {}, "unexpected EOF"},
        OutcomeCase{R"({"Email":"a")", "unexpected EOF", "unexpected EOF"},
        OutcomeCase{R"({"Email":"a")", kTooLarge, kTooLarge},
        OutcomeCase{"{", {}, "unexpected EOF"}, OutcomeCase{"[1,", {}, "unexpected EOF"},
        OutcomeCase{R"("abc)", {}, "unexpected EOF"}, OutcomeCase{R"("\u12)", {}, "unexpected EOF"},
        OutcomeCase{"-", {}, "unexpected EOF"}, OutcomeCase{"1.", {}, "unexpected EOF"},
        OutcomeCase{"1e+", {}, "unexpected EOF"}, OutcomeCase{"tru", {}, "unexpected EOF"},
        OutcomeCase{"  n", {}, "unexpected EOF"},
        // A scalar at the top only ends with the byte after it, which a failed read never gave.
        OutcomeCase{"123", "unexpected EOF", "unexpected EOF"},
        OutcomeCase{"null", kTooLarge, kTooLarge},
        // An object or array ends with its closing byte: the read error is never looked at.
        OutcomeCase{R"({"Email":"a"})", kTooLarge, "", {"name?", "a", "password?"}}));

// One value is read and whatever follows it is ignored, so "nullx" passes as null and "{}garbage"
// as an empty object. The same rule makes "01" a type mismatch and not a syntax error: the number
// 0 ends at the 1, which is never judged. A top-level null succeeds and changes no field, while
// every other value that is not an object is refused by its kind, even an array that holds a
// fitting object.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, Outcome,
    ::testing::Values(
        OutcomeCase{"null", {}, ""}, OutcomeCase{" null\n", {}, ""}, OutcomeCase{"nullx", {}, ""},
        OutcomeCase{"{}", {}, ""}, OutcomeCase{"{}garbage", {}, ""},
        OutcomeCase{R"({"Email":"a"}{"Email":"b"})", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{R"({"Email":"a"} <trailing)", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{
            "true", {}, "json: cannot unmarshal bool into value of type auth.RegisterRequest"},
        OutcomeCase{
            "false", {}, "json: cannot unmarshal bool into value of type auth.RegisterRequest"},
        OutcomeCase{
            "123", {}, "json: cannot unmarshal number into value of type auth.RegisterRequest"},
        OutcomeCase{
            "123abc", {}, "json: cannot unmarshal number into value of type auth.RegisterRequest"},
        OutcomeCase{
            "01", {}, "json: cannot unmarshal number into value of type auth.RegisterRequest"},
        OutcomeCase{
            "-0.5e+3", {}, "json: cannot unmarshal number into value of type auth.RegisterRequest"},
        OutcomeCase{
            R"("s")", {}, "json: cannot unmarshal string into value of type auth.RegisterRequest"},
        OutcomeCase{
            "[]", {}, "json: cannot unmarshal array into value of type auth.RegisterRequest"},
        OutcomeCase{R"([{"Email":"a"}])",
                    {},
                    "json: cannot unmarshal array into value of type auth.RegisterRequest"}));

// A null member leaves its field as it was, so "a" followed by null stays "a". Unknown keys are
// skipped whole, and brackets inside their strings must not count as nesting. A wrong type is
// remembered and decoding goes on: with Name 5, Email true and Password "p", the error names Name,
// the first mismatch, yet Password becomes "p". A later good value for the same key does not clear
// the error, nor does a later bad one erase the stored text.
INSTANTIATE_TEST_SUITE_P(
    Members, Outcome,
    ::testing::Values(
        OutcomeCase{R"({"Name":"n","Email":"e","Password":"p"})", {}, "", {"n", "e", "p"}},
        OutcomeCase{R"({"Email":null})", {}, ""},
        OutcomeCase{R"({"Email":"a","Email":null})", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{
            R"({"Email":"a","Extra":[1,2,{"x":null}]})", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{
            R"({"X":"s","Y":-1.5e3,"Z":true,"W":null,"V":{"a":["}",{"b":"]\"["}]},"Email":"e"})",
            {},
            "",
            {"name?", "e", "password?"}},
        OutcomeCase{R"({"ID":7,"Name":""})", {}, "", {"", "email?", "password?"}},
        OutcomeCase{R"({"Name":5,"Email":true,"Password":"p"})",
                    {},
                    "json: cannot unmarshal number into field RegisterRequest.Name of "
                    "type string",
                    {"name?", "email?", "p"}},
        OutcomeCase{R"({"email":false})",
                    {},
                    "json: cannot unmarshal bool into field RegisterRequest.Email of "
                    "type string"},
        OutcomeCase{R"({"Password":{"a":1},"Name":"n"})",
                    {},
                    "json: cannot unmarshal object into field RegisterRequest.Password "
                    "of type string",
                    {"n", "email?", "password?"}},
        OutcomeCase{R"({"Name":["x"],"Name":"y"})",
                    {},
                    "json: cannot unmarshal array into field RegisterRequest.Name of type string",
                    {"y", "email?", "password?"}},
        OutcomeCase{R"({"Name":"y","Name":1})",
                    {},
                    "json: cannot unmarshal number into field RegisterRequest.Name of "
                    "type string",
                    {"y", "email?", "password?"}}));

INSTANTIATE_TEST_SUITE_P(
    KeyMatching, Outcome,
    ::testing::Values(
        OutcomeCase{R"({"email":"a"})", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{R"({"EMAIL":"a"})", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{R"({"eMaIl":"a"})", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{R"({"\u0045mail":"a"})", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{R"({"PA\u017fSWORD":"p"})", {}, "", {"name?", "email?", "p"}},
        OutcomeCase{"{\"pa\xc5\xbf\xc5\xbfword\":\"p\"}", {}, "", {"name?", "email?", "p"}},
        OutcomeCase{R"({"Email":"b","email":"a"})", {}, "", {"name?", "a", "password?"}},
        OutcomeCase{R"({"email":"a","Email":"b"})", {}, "", {"name?", "b", "password?"}},
        OutcomeCase{R"({"E-mail":"a","Email ":"b","Emai":"c","Emails":"d"})", {}, ""},
        OutcomeCase{"{\"Ema\xc4\xb1l\":\"a\"}", {}, ""},  // dotless i does not fold to i
        OutcomeCase{"{\"Em\xff"
                    "ail\":\"a\",\"Em\xffil\":\"b\"}",
                    {},
                    ""},
        OutcomeCase{R"({"Em\u0000ail":"a"})", {}, ""}));

// Both slots match either key when case is ignored. "Name" must go to the second slot, its exact
// match, although the first slot would fit by folding; "NAME" has no exact match and falls to the
// first slot that fits.
TEST(KeyMatching, ExactKeyBeatsAnEarlierFieldEqualIgnoringCase) {
  std::string lower, upper;
  const std::array slots{utils::FieldSlot{"name", &lower}, utils::FieldSlot{"Name", &upper}};
  const utils::RecordSlots record{"test", "Pair", slots};
  ASSERT_TRUE(utils::DecodeJson(R"({"Name":"exact","NAME":"folded"})", {}, record));
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "folded");
}

// U+212A folds to k, given here first as the raw bytes e2 84 aa and then as an escape. The errors
// show which names are used where: a field mismatch gives the record and the slot's own spelling,
// Thing.Kind, even for the key "kind", while a mismatch of the whole value gives test.Thing.
TEST(KeyMatching, KelvinSignIsTheLetterK) {
  std::string kind;
  const std::array slots{utils::FieldSlot{"Kind", &kind}};
  const utils::RecordSlots record{"test", "Thing", slots};
  ASSERT_TRUE(utils::DecodeJson("{\"\xe2\x84\xaaIND\":\"a\"}", {}, record));
  EXPECT_EQ(kind, "a");
  ASSERT_TRUE(utils::DecodeJson(R"({"\u212aind":"b"})", {}, record));
  EXPECT_EQ(kind, "b");
  auto mismatch = utils::DecodeJson(R"({"kind":1})", {}, record);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text,
            "json: cannot unmarshal number into field Thing.Kind of type string");
  auto top = utils::DecodeJson("[]", {}, record);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text, "json: cannot unmarshal array into value of type test.Thing");
}

// LoginRequest has no use for "name", so that key is skipped like any unknown one.
TEST(DecodeRecord, FillsEachRecordByItsOwnKeysAndNamesItInErrors) {
  auth::LoginRequest login;
  ASSERT_TRUE(utils::DecodeRecord(R"({"name":"n","email":"e","PASSWORD":"p"})", {}, login));
  EXPECT_EQ(login.Email, "e");
  EXPECT_EQ(login.Password, "p");

  // The Message field is bound to the key "Token". "token" therefore fills it by folding, and
  // "Message", being no key of this record, is skipped and must not overwrite "t".
  auth::Response response;
  ASSERT_TRUE(utils::DecodeRecord(R"({"token":"t","Message":"m"})", {}, response));
  EXPECT_EQ(response.Message, "t");

  auto mismatch = utils::DecodeRecord(R"({"Password":1})", {}, login);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text,
            "json: cannot unmarshal number into field LoginRequest.Password of type string");
  EXPECT_EQ(utils::DecodeRecord("1", {}, login).error().text,
            "json: cannot unmarshal number into value of type auth.LoginRequest");
}

struct StringCase {
  std::string literal;  // a JSON string as it stands in the body
  std::string text;     // what the field holds afterwards
};

std::ostream& operator<<(std::ostream& os, const StringCase& c) {
  return os << Visible(c.literal);
}

class StringValue : public ::testing::TestWithParam<StringCase> {};

// The literal is placed in the body unchanged, quotes included, so a row must supply a complete
// JSON string. The error is asserted first, since after a failure the name would still hold its
// starting text and the comparison would mislead.
TEST_P(StringValue, DecodesToTheText) {
  auto parsed = Parse(R"({"Name":)" + GetParam().literal + "}");
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(Visible(parsed.record.Name), Visible(GetParam().text));
}

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xef\xbf\xbd";

INSTANTIATE_TEST_SUITE_P(
    Escapes, StringValue,
    ::testing::Values(StringCase{R"("")", ""}, StringCase{R"("a\"b\\c\/d")", R"(a"b\c/d)"},
                      StringCase{R"("\b\f\n\r\t")", "\b\f\n\r\t"},
                      StringCase{R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
                      StringCase{R"("a\u0000b")", std::string("a\0b", 3)},
                      StringCase{R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
                      StringCase{R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
                      StringCase{R"("\ud83d")", kFffd}, StringCase{R"("\ude00")", kFffd},
                      StringCase{R"("\ud83dx")", kFffd + "x"},
                      StringCase{R"("\ud83d\n")", kFffd + "\n"},
                      StringCase{R"("\ud83d\u0041")", kFffd + "A"},
                      StringCase{R"("\ud83d\ud83d\ude00")", kFffd + "\xf0\x9f\x98\x80"},
                      StringCase{R"("\ude00\ud83d")", kFffd + kFffd},
                      StringCase{R"("\ud83d\ud83d")", kFffd + kFffd}));

// Well-formed UTF-8 passes through unchanged, up to f4 8f bf bf, which is U+10FFFF. Otherwise each
// bad byte is replaced by its own U+FFFD and reading resumes at the next byte: f0 9f 98 without
// its fourth byte gives three, and c3 before "(" gives one and keeps the "(".
INSTANTIATE_TEST_SUITE_P(
    RawBytes, StringValue,
    ::testing::Values(
        StringCase{"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f"},
        StringCase{"\"\xef\xbf\xbd\"", kFffd}, StringCase{"\"\xff\"", kFffd},
        StringCase{"\"\x80\x80\"", kFffd + kFffd},
        StringCase{"\"a\xc3\"", "a" + kFffd},  // cut short by the closing quote
        StringCase{"\"\xc3(\"", kFffd + "("},  // lead byte without continuation
        StringCase{"\"\xf0\x9f\x98\"", kFffd + kFffd + kFffd},
        StringCase{"\"\xc0\xaf\"", kFffd + kFffd},  // overlong "/"
        StringCase{"\"\xe0\x80\xaf\"", kFffd + kFffd + kFffd},
        StringCase{"\"\xed\xa0\x80\"", kFffd + kFffd + kFffd},              // a surrogate in UTF-8
        StringCase{"\"\xf4\x90\x80\x80\"", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
        StringCase{"\"\xf5\x80\"", kFffd + kFffd},
        StringCase{"\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"}));

}  // namespace
