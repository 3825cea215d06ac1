// Cross-checks against the system's own bcrypt (libxcrypt), an independent implementation.
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internals/auth/password_here.hpp"

namespace {

// Makes a bcrypt setting: prefix, two-digit cost and salt, such as "$2b$05$" followed by 22 salt
// characters. With a null pointer and a count of 0 for the random bytes, libxcrypt draws the salt
// itself, so each call gives another one. Returns the empty text on failure.
std::string Setting(const char* prefix, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  return setting;
}

// libxcrypt's hash of `password` under `setting`, or the empty text when it refuses.
std::string CryptRn(const std::string& password, const std::string& setting) {
  // crypt_data is a large work area, so it lives on the heap; make_unique also zeroes it before
  // its first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  return hash == nullptr || hash[0] == '*' ? "" : hash;
}

// No zero bytes: libxcrypt takes C strings.
struct Case {
  std::string name;
  std::string password;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the password's
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Bcrypt reads at most 72 bytes of key, counting the terminating zero. A 71-character password
// fills them with its zero; a 72-character one leaves no room for it.
const Case kCases[] = {
    {"Empty", ""},
    {"Word", "password"},
    {"Blanks", "  correct horse battery staple  "},
    {"Cyrillic", "\u043f\u0430\u0440\u043e\u043b\u044c"},
    {"Emoji", "\U0001f511\U0001f510"},
    {"HighBytes", "\xff\xa3\x80\x7f"},
    {"Ascii71", std::string(71, 'q')},
    {"Ascii72", std::string(72, 'q')},
};

class Xcrypt : public ::testing::TestWithParam<Case> {};

TEST_P(Xcrypt, OurHashesVerifyThere) {
  const std::string& password = GetParam().password;
  auto hash = auth::detail::HashPasswordHere(password, 5);
  ASSERT_TRUE(hash) << hash.error().text;
  // A finished hash serves as its own setting: libxcrypt takes the revision, cost and salt from
  // its front and computes the rest again. Getting the same text back means both agree on the
  // password.
  EXPECT_EQ(CryptRn(password, *hash), *hash);
  // Revision b names the same algorithm for these passwords.
  std::string as_2b = *hash;
  // Index 2 is the revision letter in "$2a$05$".
  as_2b[2] = 'b';
  EXPECT_EQ(CryptRn(password, as_2b), as_2b);
}

TEST_P(Xcrypt, ItsHashesVerifyHere) {
  const std::string& password = GetParam().password;
  for (const char* prefix : {"$2a$", "$2b$"}) {
    std::string setting = Setting(prefix, 5);
    ASSERT_FALSE(setting.empty()) << prefix;
    std::string hash = CryptRn(password, setting);
    // 7 characters of prefix and cost, 22 of salt and 31 of digest.
    ASSERT_EQ(hash.size(), 60u) << prefix;
    EXPECT_TRUE(auth::detail::ComparePasswordHere(hash, password)) << hash;
    // The extra character goes in front because at the end it would fall past byte 72 of the
    // longest case, and the wrong password would verify.
    EXPECT_FALSE(auth::detail::ComparePasswordHere(hash, "!" + password)) << hash;
  }
}

INSTANTIATE_TEST_SUITE_P(Passwords, Xcrypt, ::testing::ValuesIn(kCases));

TEST(XcryptLong, BothIgnoreBytesPast72) {
  const std::string password = std::string(72, 'L') + "tail that neither implementation reads";
  for (const char* prefix : {"$2a$", "$2b$"}) {
    std::string hash = CryptRn(password, Setting(prefix, 5));
    ASSERT_EQ(hash.size(), 60u) << prefix;
    EXPECT_TRUE(auth::detail::ComparePasswordHere(hash, password));
    EXPECT_TRUE(auth::detail::ComparePasswordHere(hash, std::string(72, 'L')));
    // The 72nd byte still counts, so the limit is not one too low.
    EXPECT_FALSE(auth::detail::ComparePasswordHere(hash, std::string(71, 'L')));
  }
}

TEST(XcryptCost10, AgreesAtTheServiceCost) {
  auto ours = auth::detail::HashPasswordHere("s3cret!", 10);
  ASSERT_TRUE(ours);
  EXPECT_EQ(CryptRn("s3cret!", *ours), *ours);

  std::string theirs = CryptRn("s3cret!", Setting("$2b$", 10));
  ASSERT_EQ(theirs.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(auth::detail::ComparePasswordHere(theirs, "s3cret!"));
}

}  // namespace
