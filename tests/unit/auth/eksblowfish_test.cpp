// The interleaved bcrypt core against libxcrypt ("$2b$", standard bcrypt) on every lane count.
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internals/auth/bcrypt_base64.hpp"
#include "internals/auth/eksblowfish.hpp"
#include "tests/unit/support/repeat.hpp"

namespace {

using auth::detail::BcryptLanes;
using auth::detail::EncodeBcrypt64;
using auth::detail::HashBytes;
using auth::detail::kMaxLanes;
using auth::detail::LaneInput;
using auth::detail::Salt;

// "$2b$<cost>$<salt>" followed by the 31 hash characters.
std::string HashText(int cost, const Salt& salt, const HashBytes& hash) {
  return "$2b$" + std::string(cost < 10 ? "0" : "") + std::to_string(cost) + "$" +
         EncodeBcrypt64(salt) + EncodeBcrypt64(hash);
}

// libxcrypt's hash of a password without zero bytes.
std::string XcryptHash(const std::string& password, int cost, const Salt& salt) {
  const std::string setting = "$2b$" + std::string(cost < 10 ? "0" : "") + std::to_string(cost) +
                              "$" + EncodeBcrypt64(salt);
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  return hash == nullptr ? "" : hash;
}

// Hashes every (password, salt) pair, `lanes` pairs per call, in order.
std::vector<std::string> HashAll(std::size_t lanes, int cost,
                                 const std::vector<std::pair<std::string, Salt>>& pairs) {
  std::vector<std::string> out;
  for (std::size_t first = 0; first < pairs.size(); first += lanes) {
    const std::size_t count = std::min(lanes, pairs.size() - first);
    std::vector<LaneInput> inputs;
    for (std::size_t i = 0; i < count; ++i) {
      inputs.push_back({pairs[first + i].first, &pairs[first + i].second});
    }
    std::vector<HashBytes> outputs(count);
    BcryptLanes(cost, inputs, outputs);
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(HashText(cost, pairs[first + i].second, outputs[i]));
    }
  }
  return out;
}

Salt PatternSalt(std::uint8_t start, std::uint8_t step) {
  Salt salt;
  for (std::size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<std::uint8_t>(start + step * i);
  return salt;
}

// No zero bytes: crypt(3) takes C strings. Lengths around the 72-byte limit, and bytes of 0x80
// and above, among them the password for which libxcrypt's "$2a$" deliberately differs.
const std::vector<std::string> kPasswords = {
    "",
    "x",
    Repeat("q", 71),
    Repeat("q", 72),
    Repeat("q", 73),
    Repeat("0123456789", 10),
    "\xff\xa3"
    "34\xff\xff\xff\xa3"
    "345",
    Repeat("\xaa\x55", 36) + "past 72",
    "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac",
};

// Four salts against nine passwords: pair k takes password k % 9 and salt k % 4, so the 36 pairs
// are every combination and neighbouring lanes always differ in password and salt.
const std::vector<Salt> kSalts = {PatternSalt(0, 0), PatternSalt(0xff, 0), PatternSalt(1, 37),
                                  PatternSalt(0x80, 0x11)};

std::vector<std::pair<std::string, Salt>> AllPairs() {
  std::vector<std::pair<std::string, Salt>> pairs;
  for (std::size_t k = 0; k < kPasswords.size() * kSalts.size(); ++k) {
    pairs.emplace_back(kPasswords[k % kPasswords.size()], kSalts[k % kSalts.size()]);
  }
  return pairs;
}

class EveryLaneCount : public ::testing::TestWithParam<std::size_t> {
 protected:
  std::size_t Lanes() const { return GetParam(); }
};

TEST_P(EveryLaneCount, EachLaneEqualsXcrypt) {
  const auto pairs = AllPairs();
  const auto ours = HashAll(Lanes(), 4, pairs);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_EQ(ours[k], XcryptHash(pairs[k].first, 4, pairs[k].second))
        << "pair " << k << ", lane " << k % Lanes();
  }
}

// bcrypt's own cost loop runs 2^cost times; a cost above the minimum checks that count.
TEST_P(EveryLaneCount, EachLaneEqualsXcryptAtCost6) {
  auto pairs = AllPairs();
  pairs.resize(Lanes());
  const auto ours = HashAll(Lanes(), 6, pairs);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_EQ(ours[k], XcryptHash(pairs[k].first, 6, pairs[k].second)) << "lane " << k;
  }
}

// Every lane but one carries the same input; the odd lane out must not change its neighbours.
TEST_P(EveryLaneCount, OneDifferentLaneLeavesTheOthersAlone) {
  const Salt salt = kSalts[2];
  for (std::size_t odd = 0; odd < Lanes(); ++odd) {
    std::vector<std::pair<std::string, Salt>> pairs(Lanes(), {"same", salt});
    pairs[odd] = {"same", kSalts[3]};
    const auto ours = HashAll(Lanes(), 4, pairs);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      EXPECT_EQ(ours[k], XcryptHash(pairs[k].first, 4, pairs[k].second))
          << "odd lane " << odd << ", lane " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, EveryLaneCount, ::testing::Range<std::size_t>(1, kMaxLanes + 1),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param) + "_lanes";
                         });

// Passwords with zero bytes, which crypt(3) cannot take. The key is the password and one zero
// byte, repeated to 72 bytes: when that equals the key of a password without zero bytes
// (`same_as`), both hash alike; the password cut at its first zero byte hashes differently
// unless it is that password.
struct ZeroCase {
  std::string name;
  std::string password;
  std::optional<std::string> same_as;
};

void PrintTo(const ZeroCase& c, std::ostream* os) {
  *os << c.name;
}

class ZeroBytes : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroBytes, HashedLikeAnyOtherByte) {
  const ZeroCase& c = GetParam();
  const std::string cut = c.password.substr(0, c.password.find('\0'));
  // The password sits in the last lane beside its own cut, which must not leak into it.
  std::vector<std::pair<std::string, Salt>> pairs(kMaxLanes, {cut, kSalts[2]});
  pairs.back().first = c.password;
  const auto ours = HashAll(kMaxLanes, 4, pairs);
  const std::string whole = ours.back();
  EXPECT_EQ(ours.front(), XcryptHash(cut, 4, kSalts[2]));
  EXPECT_EQ(HashAll(1, 4, {pairs.back()}).front(), whole);
  if (c.same_as) {
    EXPECT_EQ(whole, XcryptHash(*c.same_as, 4, kSalts[2]));
  }
  if (!c.same_as || *c.same_as != cut) {
    EXPECT_NE(whole, XcryptHash(cut, 4, kSalts[2]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ZeroBytes,
    ::testing::Values(ZeroCase{"RepeatsItsPrefix", std::string("ab\0ab", 5), "ab"},
                      ZeroCase{"RepeatsItsPrefixTwice", std::string("abc\0abc\0abc", 11), "abc"},
                      ZeroCase{"OneZeroIsEmpty", std::string(1, '\0'), ""},
                      ZeroCase{"SeventyTwoZerosAreEmpty", std::string(72, '\0'), ""},
                      ZeroCase{"OtherBytesAfterZero", std::string("ab\0cd", 5), std::nullopt},
                      ZeroCase{"TrailingZero", std::string("x\0", 2), std::nullopt},
                      ZeroCase{"ZeroAtByte72IsPastTheKey",
                               Repeat("k", 71) + std::string(1, '\0') + "tail", Repeat("k", 71)},
                      ZeroCase{"LeadingZero", std::string("\0pw", 3), std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

// The published vectors of bcrypt_test.cpp (all revisions are standard bcrypt), through the core
// directly, those of one cost together in as few calls as the lanes allow.
struct Vector {
  std::string text;  // "$2?$cc$" then 22 salt and 31 hash characters
  std::string password;
};

const std::vector<Vector> kVectors = {
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
    {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
    {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
     "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
     "chars after 72 are ignored"},
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
    {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
    {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e",
     "\xff\xa3"
     "345"},
    {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi",
     "\xff\xa3"
     "34"
     "\xff\xff\xff\xa3"
     "345"},
    {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.6IflQkJytoRVc1yuaNtHfiuq.FRlSIS",
     "\xa3"
     "ab"},
    {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.swQOIzjOiJ9GHEPuhEkvqrUyvWhEMx6",
     Repeat("\xaa", 80) + "chars after 72 are ignored as usual"},
    {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.R9xrDjiycxMbQE2bp.vgqlYpW5wx2yy", Repeat("\xaa\x55", 36)},
    {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.9tQZzcJfm3uj2NvJ/n5xkhpqLrMpWCe", Repeat("\x55\xaa\xff", 24)},
    {"$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s.", ""},
    {"$2a$08$HqWuK6/Ng6sg9gQzbLrgb.Tl.ZHfXLhvt/SgVyWhQqgqcZ7ZuUtye", ""},
    {"$2a$10$k1wbIrmNyFAPwPVPSVa/zecw2BCEnBwVS2GbrmgzxFUOqW9dk4TCW", ""},
    {"$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe", "a"},
    {"$2a$10$k87L/MF28Q673VKh8/cPi.SUl7MU/rWuSiIDDFayrKk/1tBsSQu4u", "a"},
    {"$2a$08$Ro0CUfOqk6cXEKf3dyaM7OhSCvnwM9s4wIX9JeLapehKK5YdLxKcm", "abc"},
    {"$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC", "abcdefghijklmnopqrstuvwxyz"},
    {"$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO",
     "~!@#$%^&*()      ~!@#$%^&*()PNBFRD"},
};

TEST(PublishedVectors, MatchAtTheirCosts) {
  for (int cost : {5, 6, 8, 10}) {
    std::vector<std::pair<std::string, Salt>> pairs;
    std::vector<std::string> want;
    for (const Vector& v : kVectors) {
      if (std::stoi(v.text.substr(4, 2)) != cost) continue;
      auto salt = auth::detail::DecodeBcrypt64(v.text.substr(7, 22));
      ASSERT_TRUE(salt && salt->size() == 16) << v.text;
      pairs.emplace_back(v.password, Salt{});
      std::copy_n(salt->begin(), 16, pairs.back().second.begin());
      want.push_back("$2b$" + v.text.substr(4));
    }
    EXPECT_EQ(HashAll(kMaxLanes, cost, pairs), want) << "cost " << cost;
  }
}

TEST(SelfTest, PassesOnThisCpu) {
  auto result = auth::detail::SelfTest();
  EXPECT_TRUE(result) << result.error().text;
}

// Calls outside the contract stop the process with a message rather than reading past arrays.
struct MisuseCase {
  std::string name;
  int cost;
  std::size_t inputs;
  std::size_t outputs;
  bool null_salt;
  std::string message;
};

void PrintTo(const MisuseCase& c, std::ostream* os) {
  *os << c.name;
}

class Misuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(Misuse, Aborts) {
  const MisuseCase& c = GetParam();
  const Salt salt{};
  std::vector<LaneInput> inputs(c.inputs, LaneInput{"pw", c.null_salt ? nullptr : &salt});
  std::vector<HashBytes> outputs(c.outputs);
  EXPECT_DEATH(BcryptLanes(c.cost, inputs, outputs), c.message);
}

INSTANTIATE_TEST_SUITE_P(Calls, Misuse,
                         ::testing::Values(MisuseCase{"NoLanes", 4, 0, 0, false, "lane count"},
                                           MisuseCase{"TooManyLanes", 4, kMaxLanes + 1,
                                                      kMaxLanes + 1, false, "lane count"},
                                           MisuseCase{"FewerOutputs", 4, 2, 1, false, "outputs"},
                                           MisuseCase{"CostBelow4", 3, 1, 1, false, "cost"},
                                           MisuseCase{"CostAbove31", 32, 1, 1, false, "cost"},
                                           MisuseCase{"NoSalt", 4, 1, 1, true, "salt"}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
