/*
 * Checks token signing from the bottom up: first the base64url encoding and the HS256 signature
 * against published vectors, then whole tokens built from them. Expected values come from fixed
 * literals, from SHA256 called directly, or from signing a token's own first two segments again
 * with SignHs256, which the earlier tests tie to the vectors. Segments are decoded with the
 * end-to-end harness's decoder, not with code from the signer. The time is passed in as an
 * argument, so no result here depends on the clock.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internals/auth/jws.hpp"
#include "internals/auth/token.hpp"
#include "tests/e2e/harness/base64url.hpp"

namespace {

using auth::detail::Base64Url;
using auth::detail::SignHs256;

using e2e::FromBase64Url;

// Lowercase hex, high half of each byte first. The loop variable is unsigned because a plain char
// may be signed: 0xaa would then be negative, and its shifted value would index before kDigits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

struct Segments {
  std::string header, claims, signature;
};

// Cuts a token at its two dots. The checks are EXPECT, since ASSERT cannot be used in a function
// that returns a value, so the code goes on after a failure. That does not throw: npos + 1 wraps
// to 0, and a token without dots ends up whole in all three fields.
Segments Split(std::string_view token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  EXPECT_NE(second, std::string_view::npos) << token;
  EXPECT_EQ(token.find('.', second + 1), std::string_view::npos) << token;
  return {std::string(token.substr(0, first)),
          std::string(token.substr(first + 1, second - first - 1)),
          std::string(token.substr(second + 1))};
}

// RFC 7515, appendix A.1: the HS256 example's segments, key and signature.
TEST(Jws, Rfc7515HmacExample) {
  // The line breaks and the blank inside both texts belong to the encoded bytes. Tidying them
  // would change the segments and with them the signature.
  const std::string header = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
  const std::string payload =
      "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
  const std::string signing_input =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
      "cnVlfQ";
  const std::string key = FromBase64Url(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");

  EXPECT_EQ(Base64Url(header) + "." + Base64Url(payload), signing_input);
  EXPECT_EQ(SignHs256(key, signing_input), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

// RFC 4231: a short key, and a key longer than SHA-256's 64-byte block (hashed first).
TEST(Jws, Rfc4231HmacSha256) {
  // SignHs256 returns base64url text while the RFC lists the digest in hex, so the signature is
  // decoded first and then written as hex.
  EXPECT_EQ(Hex(FromBase64Url(SignHs256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(FromBase64Url(SignHs256(std::string(131, '\xaa'),
                                        "Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// HMAC replaces a key longer than the 64-byte block with its digest, so the 10000-byte key and its
// 32-byte SHA-256 must sign alike. The last check drops one byte from the key: had the key been
// cut to a block instead of hashed, both would sign the same.
TEST(Jws, VeryLongKeyIsHashedFirst) {
  const std::string key(10000, 'k');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  const std::string hashed_key(reinterpret_cast<const char*>(digest), sizeof digest);
  EXPECT_EQ(SignHs256(key, "input"), SignHs256(hashed_key, "input"));
  EXPECT_NE(SignHs256(key, "input"), SignHs256(key.substr(1), "input"));
}

TEST(Jws, Base64UrlHasNoPaddingAndUrlAlphabet) {
  EXPECT_EQ(Base64Url(""), "");
  EXPECT_EQ(Base64Url("f"), "Zg");
  EXPECT_EQ(Base64Url("fo"), "Zm8");
  EXPECT_EQ(Base64Url("foo"), "Zm9v");
  // These three bytes split into the 6-bit values 62, 63, 62, 63, the two places where the URL
  // alphabet differs from the standard one, which would give "+/+/".
  EXPECT_EQ(Base64Url("\xfb\xff\xbf"), "-_-_");
}

constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

TEST(SignAccessToken, KnownToken) {
  // Computed independently of this code.
  EXPECT_EQ(auth::detail::SignAccessToken("secret", 42, 1700000000).value(),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwODY0MDAsInVzZXJfaWQiOjQyfQ."
            "809GbZZbNnLUmjX__JpceVfrs6ZYtERaBkuZgpOL3vk");
  // The largest id with time 0: the id must be written as an unsigned 64-bit number, and exp is
  // then just the lifetime, 86400.
  EXPECT_EQ(auth::detail::SignAccessToken(" k e y ", UINT64_MAX, 0).value(),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjg2NDAwLCJ1c2VyX2lkIjoxODQ0Njc0NDA3MzcwOTU1MTYxNX0."
            "pKGwsuw7YPgDBiwVK__zbq8n5qeV4p3GwXaKzDEgov8");
}

TEST(SignAccessToken, SegmentsHoldTheFixedHeaderAndTwoClaims) {
  struct Case {
    std::uint64_t id;
    std::time_t now;
    std::string claims;
  };
  // exp is now plus 86400 seconds, so 1700000000 gives 1700086400. The last case has a time past
  // the signed 32-bit range and an id that neither a signed 64-bit integer nor a double can hold
  // exactly.
  for (const Case& c :
       {Case{1, 1700000000, R"({"exp":1700086400,"user_id":1})"},
        Case{0, 0, R"({"exp":86400,"user_id":0})"},
        Case{UINT64_MAX, 4102444800, R"({"exp":4102531200,"user_id":18446744073709551615})"}}) {
    auto token = auth::detail::SignAccessToken("key", c.id, c.now);
    ASSERT_TRUE(token);
    Segments parts = Split(*token);
    EXPECT_EQ(parts.header, kHeaderSegment);
    EXPECT_EQ(FromBase64Url(parts.header), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(FromBase64Url(parts.claims), c.claims);
    // A 32-byte digest is 256 bits, which takes 43 characters of 6 bits without padding.
    EXPECT_EQ(parts.signature.size(), 43u);
    EXPECT_EQ(parts.signature, SignHs256("key", parts.header + "." + parts.claims));
  }
}

TEST(SignAccessToken, SameInputsSameToken) {
  auto first = auth::detail::SignAccessToken("key", 7, 1700000000);
  auto again = auth::detail::SignAccessToken("key", 7, 1700000000);
  auto next_second = auth::detail::SignAccessToken("key", 7, 1700000001);
  ASSERT_TRUE(first && again && next_second);
  EXPECT_EQ(*first, *again);
  // One second later moves exp by one, which changes the claims and therefore the signature too.
  EXPECT_NE(*first, *next_second);
}

TEST(SignAccessToken, EmptyKeyIsInvalid) {
  auto token = auth::detail::SignAccessToken("", 7, 1700000000);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "key is invalid");
}

TEST(SignAccessToken, KeyIsUsedAsIs) {
  auto spaced = auth::detail::SignAccessToken(" key ", 7, 1700000000);
  auto trimmed = auth::detail::SignAccessToken("key", 7, 1700000000);
  ASSERT_TRUE(spaced && trimmed);
  Segments parts = Split(*spaced);
  EXPECT_EQ(parts.signature, SignHs256(" key ", parts.header + "." + parts.claims));
  EXPECT_NE(*spaced, *trimmed);

  // Longer than the 64-byte block, so this key takes the path where HMAC hashes it first.
  const std::string long_key(100, 'z');
  auto long_token = auth::detail::SignAccessToken(long_key, 7, 1700000000);
  ASSERT_TRUE(long_token);
  parts = Split(*long_token);
  EXPECT_EQ(parts.signature, SignHs256(long_key, parts.header + "." + parts.claims));
}

}  // namespace
