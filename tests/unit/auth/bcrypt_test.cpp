/*
 * Checks password hashing and comparison against fixed hash texts, freshly made hashes and damaged
 * stored texts. Comparisons go through CompareError, which flattens a result to "ok" or the error
 * text, so that a mismatch and a malformed hash can be told apart by exact string. Damaged texts
 * are mostly edits of one valid hash, kStored, and small helpers build the messages expected for
 * them. Apart from one at cost 10, the hashes made here use cost 4, the lowest accepted, because
 * each further step doubles the work.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "internals/auth/bcrypt.hpp"
#include "internals/auth/bcrypt_base64.hpp"
#include "internals/auth/password_here.hpp"
#include "tests/unit/support/repeat.hpp"

namespace {

using auth::detail::ComparePasswordHere;
using auth::detail::HashPasswordHere;

constexpr std::string_view kMismatch =
    "bcrypt: the stored hash is not the hash of the given password";
// Expected only when making a hash; comparing with a longer password is accepted and looks at its
// first 72 bytes.
constexpr std::string_view kTooLong = "bcrypt: password length exceeds 72 bytes";

// The error text is returned whole, so a change of wording in the library fails these tests.
std::string CompareError(std::string_view hashed, std::string_view password) {
  auto result = ComparePasswordHere(hashed, password);
  return result ? "ok" : result.error().text;
}

// Published bcrypt test vectors: the classic "U*U" set with its 8-bit and 72-byte cases, and
// the empty/"a"/"abc" set at several costs.
struct KnownAnswer {
  std::string hash;
  std::string password;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the hash for a failing
// case instead of the raw bytes of the struct.
void PrintTo(const KnownAnswer& c, std::ostream* os) {
  *os << c.hash;
}

class BcryptKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(BcryptKnownAnswer, MatchesOnlyItsPassword) {
  EXPECT_EQ(CompareError(GetParam().hash, GetParam().password), "ok");
  // The extra character goes in front because some passwords here already fill 72 bytes; one
  // appended to those would be ignored and the comparison would still succeed.
  EXPECT_EQ(CompareError(GetParam().hash, "x" + GetParam().password), kMismatch);
}

// Literals such as "\xff\xa3" "345" are split because a hex escape takes in every hex digit that
// follows it. The repeated patterns fill the key exactly: 36 times 2 bytes and 24 times 3 bytes
// are both 72.
INSTANTIATE_TEST_SUITE_P(
    Vectors, BcryptKnownAnswer,
    ::testing::Values(
        KnownAnswer{"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
        KnownAnswer{"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
        KnownAnswer{"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
        KnownAnswer{"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
                    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                    "chars after 72 are ignored"},
        KnownAnswer{"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
        KnownAnswer{"$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
        KnownAnswer{"$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
        KnownAnswer{"$2a$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e",
                    "\xff\xa3"
                    "345"},
        KnownAnswer{"$2y$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi",
                    "\xff\xa3"
                    "34"
                    "\xff\xff\xff\xa3"
                    "345"},
        KnownAnswer{"$2a$05$/OK.fbVrR/bpIqNJ5ianF.6IflQkJytoRVc1yuaNtHfiuq.FRlSIS",
                    "\xa3"
                    "ab"},
        KnownAnswer{"$2a$05$/OK.fbVrR/bpIqNJ5ianF.swQOIzjOiJ9GHEPuhEkvqrUyvWhEMx6",
                    Repeat("\xaa", 80) + "chars after 72 are ignored as usual"},
        KnownAnswer{"$2a$05$/OK.fbVrR/bpIqNJ5ianF.R9xrDjiycxMbQE2bp.vgqlYpW5wx2yy",
                    Repeat("\xaa\x55", 36)},
        KnownAnswer{"$2a$05$/OK.fbVrR/bpIqNJ5ianF.9tQZzcJfm3uj2NvJ/n5xkhpqLrMpWCe",
                    Repeat("\x55\xaa\xff", 24)},
        KnownAnswer{"$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s.", ""},
        KnownAnswer{"$2a$08$HqWuK6/Ng6sg9gQzbLrgb.Tl.ZHfXLhvt/SgVyWhQqgqcZ7ZuUtye", ""},
        KnownAnswer{"$2a$10$k1wbIrmNyFAPwPVPSVa/zecw2BCEnBwVS2GbrmgzxFUOqW9dk4TCW", ""},
        KnownAnswer{"$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe", "a"},
        KnownAnswer{"$2a$10$k87L/MF28Q673VKh8/cPi.SUl7MU/rWuSiIDDFayrKk/1tBsSQu4u", "a"},
        KnownAnswer{"$2a$08$Ro0CUfOqk6cXEKf3dyaM7OhSCvnwM9s4wIX9JeLapehKK5YdLxKcm", "abc"},
        KnownAnswer{"$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC",
                    "abcdefghijklmnopqrstuvwxyz"},
        KnownAnswer{"$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO",
                    "~!@#$%^&*()      ~!@#$%^&*()PNBFRD"}));

// Some C implementations deliberately return a different value under "$2a$" for this password
// (a guard against an old sign-extension bug). Every revision here is standard bcrypt.
TEST(BcryptKnownAnswer, RevisionDoesNotChangeTheAlgorithm) {
  const std::string password =
      "\xff\xa3"
      "34"
      "\xff\xff\xff\xa3"
      "345";
  // The tail starts at the cost, so that only the revision changes. It has 56 characters, which
  // makes the text 60 bytes long with a letter and 59 with the bare "$2$".
  const std::string tail = "05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi";
  for (std::string_view prefix : {"$2a$", "$2b$", "$2y$", "$2x$", "$2$"}) {
    EXPECT_EQ(CompareError(std::string(prefix) + tail, password), "ok") << prefix;
  }
}

TEST(HashPassword, WritesRevision2aCostAndSaltInBcryptAlphabet) {
  auto hash = HashPasswordHere("correct horse battery staple", 10);
  ASSERT_TRUE(hash) << hash.error().text;
  // 7 characters of revision and cost, 22 of salt and 31 of hash make 60.
  ASSERT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  // The search starts at 7, past the '$' separators, which are not in the alphabet.
  EXPECT_EQ(hash->find_first_not_of(auth::detail::kBcryptAlphabet, 7), std::string::npos);
  EXPECT_EQ(CompareError(*hash, "correct horse battery staple"), "ok");
  EXPECT_EQ(CompareError(*hash, "correct horse battery stapl"), kMismatch);
}

TEST(HashPassword, FreshSaltEveryTime) {
  auto first = HashPasswordHere("same password", 4);
  auto second = HashPasswordHere("same password", 4);
  // Both results must hold a value before the lines below dereference them.
  ASSERT_TRUE(first && second);
  // Characters 7 to 28 are the salt. Comparing them separately shows that the salts themselves
  // differ, not just the hashes.
  EXPECT_NE(first->substr(7, 22), second->substr(7, 22));
  EXPECT_NE(*first, *second);
  // Both still match, since the comparison takes the salt from the stored text.
  EXPECT_EQ(CompareError(*first, "same password"), "ok");
  EXPECT_EQ(CompareError(*second, "same password"), "ok");
}

TEST(HashPassword, RefusesCostOutsideRange) {
  // 3 and 32 lie just outside the two limits. The cost is refused with an error, not moved to the
  // nearest allowed value.
  for (int cost : {-1, 0, 3, 32}) {
    auto hash = HashPasswordHere("pw", cost);
    ASSERT_FALSE(hash) << cost;
    EXPECT_EQ(hash.error().text,
              "bcrypt: cost " + std::to_string(cost) + " is outside the allowed range (4 to 31)");
  }
}

// The limit counts bytes: 24 three-byte characters fill it exactly.
struct LengthCase {
  std::string name;
  std::string password;
  // Whether HashPasswordHere must take the password; if false, the kTooLong error is expected.
  bool accepted;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.name;
}

class PasswordLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PasswordLength, LimitIs72Bytes) {
  auto hash = HashPasswordHere(GetParam().password, 4);
  if (!GetParam().accepted) {
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().text, kTooLong);
    // A refused password has no hash, so the checks below would dereference an empty result.
    return;
  }
  ASSERT_TRUE(hash) << hash.error().text;
  EXPECT_EQ(CompareError(*hash, GetParam().password), "ok");
}

// The euro sign takes three bytes in UTF-8, so 24 of them make 72 bytes and pass, while 25 make 75
// and fail although they are far fewer than 72 characters. Zero bytes count towards the length
// like any others.
INSTANTIATE_TEST_SUITE_P(Boundaries, PasswordLength,
                         ::testing::Values(LengthCase{"Empty", "", true},
                                           LengthCase{"Ascii72", std::string(72, 'p'), true},
                                           LengthCase{"Ascii73", std::string(73, 'p'), false},
                                           LengthCase{"Euro24", Repeat("\u20ac", 24), true},
                                           LengthCase{"Euro25", Repeat("\u20ac", 25), false},
                                           LengthCase{"Zeros72", std::string(72, '\0'), true}));

TEST(ComparePassword, EmptyPasswordIsNotAnyOtherPassword) {
  auto hash = HashPasswordHere("", 4);
  ASSERT_TRUE(hash);
  EXPECT_EQ(CompareError(*hash, ""), "ok");
  EXPECT_EQ(CompareError(*hash, " "), kMismatch);
  EXPECT_EQ(CompareError(*hash, "x"), kMismatch);
}

// bcrypt repeats the key (password and zero byte) to fill its 72 bytes, so a password that is
// its own zero-terminated prefix repeated yields the same key: "ab" and "ab\0ab".
TEST(ComparePassword, KeyIsRepeatedPasswordAndZeroByte) {
  auto hash = HashPasswordHere("ab", 4);
  ASSERT_TRUE(hash);
  // With its closing zero byte "ab\0ab" becomes ab0ab0, which is "ab" and its zero byte twice.
  // "ab\0a" becomes ab0a0 and departs from that at the fifth byte. The explicit lengths keep
  // std::string from stopping at the first zero.
  EXPECT_EQ(CompareError(*hash, std::string("ab\0ab", 5)), "ok");
  EXPECT_EQ(CompareError(*hash, std::string("ab\0a", 4)), kMismatch);
}

// Each password is tried against the other's hash, so cutting at the zero byte would show whether
// it happened while hashing or while comparing.
TEST(ComparePassword, ZeroByteInsideIsHashed) {
  const std::string whole("ab\0cd", 5);
  auto whole_hash = HashPasswordHere(whole, 4);
  auto cut_hash = HashPasswordHere("ab", 4);
  ASSERT_TRUE(whole_hash && cut_hash);
  EXPECT_EQ(CompareError(*whole_hash, whole), "ok");
  EXPECT_EQ(CompareError(*whole_hash, "ab"), kMismatch);
  EXPECT_EQ(CompareError(*cut_hash, "ab"), "ok");
  EXPECT_EQ(CompareError(*cut_hash, whole), kMismatch);
}

TEST(ComparePassword, OnlyFirst72BytesCount) {
  const std::string password(72, 'k');
  auto hash = HashPasswordHere(password, 4);
  ASSERT_TRUE(hash);
  EXPECT_EQ(CompareError(*hash, password + "anything after"), "ok");
  EXPECT_EQ(CompareError(*hash, password + std::string(1000, 'z')), "ok");
  std::string last_byte_changed = password;
  // Index 71 is the last byte that enters the key, so a change there must still count.
  last_byte_changed[71] = 'K';
  EXPECT_EQ(CompareError(*hash, last_byte_changed), kMismatch);
  // With 71 bytes the key's 72nd byte is the closing zero instead of 'k', so this is a different
  // key.
  EXPECT_EQ(CompareError(*hash, password.substr(0, 71)), kMismatch);
}

// A stored text in which the hash characters are an unchanged, valid hash of "U*U".
constexpr std::string_view kStored = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

// Edits a copy and keeps the length; pos must lie inside the text. In kStored, byte 2 is the
// revision letter, 4 and 5 are the cost, 7 to 28 the salt and 29 to 59 the hash.
std::string WithByte(std::string_view text, std::size_t pos, char byte) {
  std::string out(text);
  out[pos] = byte;
  return out;
}

TEST(ComparePassword, AnyRevisionLetterOrNoneIsRead) {
  EXPECT_EQ(CompareError(WithByte(kStored, 2, 'b'), "U*U"), "ok");
  EXPECT_EQ(CompareError("$2$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"),
            "ok");
  // A changed letter must not make a wrong password pass either.
  EXPECT_EQ(CompareError(WithByte(kStored, 2, 'b'), "U*U*"), kMismatch);
}

// The text rebuilt from the parsed fields is the stored text itself: the letter is carried over.
TEST(HashText, RebuildsTheStoredText) {
  for (std::string_view prefix : {"$2a$", "$2b$", "$2y$", "$2$"}) {
    // Dropping the first 4 characters removes "$2a$" and leaves cost, salt and hash to follow each
    // prefix.
    const std::string stored = std::string(prefix) + std::string(kStored.substr(4));
    // The extra characters must be gone from the rebuilt text, which is compared with stored, not
    // with text.
    const std::string text = stored + "extra";
    auto parsed = auth::detail::ParseHash(text);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(auth::detail::FormatHash(*parsed), stored);
    EXPECT_EQ(parsed->cost, 5);
  }
}

TEST(ComparePassword, OnlyFirst31HashCharactersCount) {
  // Whatever follows byte 59 is ignored, even when it looks like the start of another hash.
  EXPECT_EQ(CompareError(std::string(kStored) + "trailing", "U*U"), "ok");
  EXPECT_EQ(CompareError(std::string(kStored) + "$2a$05$", "U*U"), "ok");
  // 59 bytes with a revision letter leave 30 hash characters: a mismatch, not too short.
  EXPECT_EQ(CompareError(kStored.substr(0, 59), "U*U"), kMismatch);
}

TEST(ComparePassword, HashCharactersAreComparedNotDecoded) {
  // '!' is not in the bcrypt alphabet, yet here it gives a plain mismatch; in the salt, which has
  // to be decoded, the same character is an error.
  EXPECT_EQ(CompareError(WithByte(kStored, 59, '!'), "U*U"), kMismatch);
  EXPECT_EQ(CompareError(WithByte(kStored, 29, '\0'), "U*U"), kMismatch);
}

TEST(ComparePassword, SeparatorsAreNotChecked) {
  // Bytes 3 and 6 are the '$' after the letter and after the cost. The leading '$' at byte 0 is
  // checked, as the malformed cases show.
  std::string stored = WithByte(WithByte(kStored, 3, '!'), 6, '#');
  EXPECT_EQ(CompareError(stored, "U*U"), "ok");
}

TEST(ComparePassword, SaltBitsPastTheLastByteAreIgnored) {
  // 22 characters carry 132 bits; the last character's 4 low bits are not salt.
  EXPECT_EQ(CompareError(WithByte(kStored, 28, 'D'), "U*U"), "ok");
  // In the bcrypt alphabet '.' is 0, 'C' is 4 and 'D' is 5. At byte 28, going from 0 to 5 touches
  // only the 4 spare bits; at byte 27, going from 4 to 5 flips a bit of the salt.
  EXPECT_EQ(CompareError(WithByte(kStored, 27, 'D'), "U*U"), kMismatch);
}

// Texts that cannot be read as a bcrypt hash, each with its own error.
struct MalformedCase {
  std::string name;
  std::string stored;
  // The complete message, not a part of it.
  std::string error;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class MalformedHash : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedHash, FailsWithItsOwnError) {
  // The password is the right one for kStored, so the expected error can come only from the damage
  // to the text.
  EXPECT_EQ(CompareError(GetParam().stored, "U*U"), GetParam().error);
}

// The 53 characters after "$2a$05$", to be put behind other prefixes.
const std::string kSaltAndHash = std::string(kStored.substr(7));

// A prefix of at least 6 characters gives 59 bytes or more, enough to get past the length check
// and reach the error under test.
std::string Prefixed(std::string_view prefix) {
  return std::string(prefix) + kSaltAndHash;
}

const std::string kTooShort = "bcrypt: the stored hash is too short to be a bcrypt hash";

// The offending byte is shown as the character with that code, so 0xE9 appears as é in UTF-8;
// control bytes appear as a hex escape such as \x0a.
std::string BadPrefix(std::string_view shown) {
  return "bcrypt: a bcrypt hash must start with '$', but the stored hash starts with '" +
         std::string(shown) + "'";
}

std::string TooNew(std::string_view shown) {
  return "bcrypt: algorithm version '" + std::string(shown) +
         "' is newer than the supported version '2'";
}

// The argument brings its own double quotes and escapes, because the message shows the two cost
// bytes in quoted form, a tab as \t for example.
std::string NotANumber(std::string_view quoted) {
  return "bcrypt: cost " + std::string(quoted) + " is not a decimal number";
}

// Takes the cost as a parsed number prints, without leading zeros: "03" in the text is reported as
// 3.
std::string CostRange(std::string_view cost) {
  return "bcrypt: cost " + std::string(cost) + " is outside the allowed range (4 to 31)";
}

// The position counts from the first salt character, not from the start of the stored text: byte 7
// of kStored is reported as 0 and byte 28 as 21.
std::string IllegalBase64(int pos) {
  return "illegal base64 data at input byte " + std::to_string(pos);
}

// The order of the checks is fixed too: length, leading '$', version, cost, then salt. The cases
// with "Beats" in their name carry two faults and expect the earlier one. In "$2a10$" the '1' is
// skipped as if it were the separator, so the cost is read as "0$". Without a letter the salt
// starts at byte 6, which puts the '-' of the last case at salt position 4.
INSTANTIATE_TEST_SUITE_P(
    Errors, MalformedHash,
    ::testing::Values(
        MalformedCase{"Empty", "", kTooShort},
        MalformedCase{"Bytes58", std::string(kStored.substr(0, 58)), kTooShort},
        MalformedCase{"ShortBeatsPrefix", "x", kTooShort},
        MalformedCase{"Prefix", "x" + std::string(kStored.substr(1)), BadPrefix("x")},
        MalformedCase{"PrefixLatin1", WithByte(kStored, 0, '\xe9'), BadPrefix("\u00e9")},
        MalformedCase{"PrefixControl", WithByte(kStored, 0, '\n'), BadPrefix("\\x0a")},
        MalformedCase{"PrefixC1", WithByte(kStored, 0, '\x85'), BadPrefix("\\x85")},
        MalformedCase{"PrefixBeatsVersion", "#9" + std::string(kStored.substr(2)), BadPrefix("#")},
        MalformedCase{"Version3", Prefixed("$3a$05$"), TooNew("3")},
        MalformedCase{"VersionLetter", Prefixed("$a$05$"), TooNew("a")},
        MalformedCase{"VersionHigh",
                      Prefixed("$\xff"
                               "a$05$"),
                      TooNew("\u00ff")},
        MalformedCase{"VersionBeatsCost", Prefixed("$9a$xx$"), TooNew("9")},
        MalformedCase{"CostLetters", Prefixed("$2a$x1$"), NotANumber("\"x1\"")},
        MalformedCase{"CostDigitThenLetter", Prefixed("$2a$1a$"), NotANumber("\"1a\"")},
        MalformedCase{"CostPlusSign", Prefixed("$2a$+5$"), NotANumber("\"+5\"")},
        MalformedCase{"CostMinusSign", Prefixed("$2a$-5$"), NotANumber("\"-5\"")},
        MalformedCase{"CostBlank", Prefixed("$2a$ 5$"), NotANumber("\" 5\"")},
        MalformedCase{"CostTab", Prefixed("$2a$\t5$"), NotANumber("\"\\t5\"")},
        MalformedCase{"CostQuote", Prefixed("$2a$\"\\$"), NotANumber("\"\\\"\\\\\"")},
        MalformedCase{"CostHighByte", Prefixed("$2a$\xc3\xa9$"), NotANumber("\"\\xc3\\xa9\"")},
        // Without the letter the cost starts one byte earlier.
        MalformedCase{"CostWithoutRevision", Prefixed("$2$x5$"), NotANumber("\"x5\"")},
        MalformedCase{"SeparatorMissing", Prefixed("$2a10$"), NotANumber("\"0$\"")},
        MalformedCase{"Cost00", Prefixed("$2a$00$"), CostRange("0")},
        MalformedCase{"Cost03", Prefixed("$2a$03$"), CostRange("3")},
        MalformedCase{"Cost32", Prefixed("$2a$32$"), CostRange("32")},
        MalformedCase{"Cost99", Prefixed("$2a$99$"), CostRange("99")},
        MalformedCase{"CostBeatsSalt", "$2a$03$!" + kSaltAndHash.substr(1), CostRange("3")},
        MalformedCase{"SaltFirst", WithByte(kStored, 7, '!'), IllegalBase64(0)},
        MalformedCase{"SaltLast", WithByte(kStored, 28, '+'), IllegalBase64(21)},
        MalformedCase{"SaltPadding", WithByte(kStored, 12, '='), IllegalBase64(5)},
        MalformedCase{"SaltLineFeed", WithByte(kStored, 10, '\n'), IllegalBase64(3)},
        MalformedCase{"SaltZero", WithByte(kStored, 20, '\0'), IllegalBase64(13)},
        MalformedCase{"SaltWithoutRevision", "$2$05$CCCC-" + kSaltAndHash.substr(5),
                      IllegalBase64(4)}));

}  // namespace
