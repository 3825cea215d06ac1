#include <algorithm>
#include <array>
#include <string>

#include "internals/auth/bcrypt_base64.hpp"
#include "internals/auth/eksblowfish.hpp"

namespace auth::detail {
namespace {

// Cost-4 "$2b$" hashes computed beforehand with libxcrypt's crypt_rn. The passwords cover an
// empty one, bytes of 0x80 and above, and exactly 72 bytes.
struct KnownAnswer {
  std::string_view password;
  std::string_view salt;  // 22 characters of bcrypt base-64
  std::string_view hash;  // 31 characters
};

constexpr std::array<KnownAnswer, kMaxLanes> kAnswers = {{
    {"", "CPedHgyyMyHHSDbcXUvxce", "0VpMvNaUBl/wIMMBC4BlxfHHrLkWJ3C"},
    {"a", "GgiuLx3DRDLYWUftbl0Cgu", "OXTXysdq38du09P/.RtAHAelUesrC2S"},
    {"self-test", "Kxn/QC7UVUPpalk.f24Tl.", "gyvoNRemcG5AgbB3Ps4C2a/tsvn9WMO"},
    {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "PCrQUU/lZlT6e2oPkH8kpO", "nag3hxlHiViCmB5UdFuD8Ipoey0Uaua"},
    {"0123456789012345678901234567890123456789012345678901234567890123456789AB",
     "TTvhYlD2d2YLjHsgoZA1te", "c/GiGyfGNUjILIFZDvB2O.A2jFrgKZe"},
    {"U*U", "Xkzyc2IHiHccnYwxsqFGxu", "Tk7EVFhv0PgC3s3uTHyyHlHj2xEXmp2"},
}};

Salt DecodeSalt(std::string_view text) {
  Salt salt{};
  auto bytes = DecodeBcrypt64(text);
  if (bytes && bytes->size() >= salt.size()) std::copy_n(bytes->begin(), salt.size(), salt.begin());
  return salt;
}

// Runs `lanes` lanes; lane i carries answer (i + lanes) % kMaxLanes, so each answer
// visits several lane positions across the lane counts.
errors::Result<void> CheckLanes(std::size_t lanes) {
  std::array<Salt, kMaxLanes> salts;
  std::array<LaneInput, kMaxLanes> inputs;
  std::array<HashBytes, kMaxLanes> outputs;
  for (std::size_t i = 0; i < lanes; ++i) {
    const KnownAnswer& answer = kAnswers[(i + lanes) % kMaxLanes];
    salts[i] = DecodeSalt(answer.salt);
    inputs[i] = {answer.password, &salts[i]};
  }
  BcryptLanes(4, std::span(inputs).first(lanes), std::span(outputs).first(lanes));
  for (std::size_t i = 0; i < lanes; ++i) {
    if (EncodeBcrypt64(outputs[i]) != kAnswers[(i + lanes) % kMaxLanes].hash) {
      return errors::Fail("bcrypt self-test failed: " + std::to_string(lanes) + " lanes, lane " +
                          std::to_string(i));
    }
  }
  return {};
}

}  // namespace

errors::Result<void> SelfTest() {
  for (std::size_t lanes = 1; lanes <= kMaxLanes; ++lanes) {
    if (auto checked = CheckLanes(lanes); !checked) return checked;
  }
  return {};
}

}  // namespace auth::detail
