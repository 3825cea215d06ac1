// 1 to kMaxLanes passwords and salts taken from the input, hashed together at cost 4; every lane
// must equal libxcrypt's "$2b$" hash of its own password and salt.
//
// Input: a lane count byte, then per lane 16 salt bytes, a length byte (taken modulo 101) and
// that many password bytes; a zero byte becomes 0x01, since crypt(3) takes C strings. A short
// input reads as if padded with zero bytes.
#include <crypt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internals/auth/bcrypt_base64.hpp"
#include "internals/auth/eksblowfish.hpp"

namespace {

using auth::detail::HashBytes;
using auth::detail::kMaxLanes;
using auth::detail::LaneInput;
using auth::detail::Salt;

constexpr int kCost = 4;
constexpr std::size_t kMaxPassword = 100;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t Next() { return pos_ < data_.size() ? data_[pos_++] : 0; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

struct Lane {
  std::string password;
  Salt salt;
};

Lane ReadLane(Reader& in) {
  Lane lane;
  for (auto& byte : lane.salt) byte = in.Next();
  const std::size_t length = in.Next() % (kMaxPassword + 1);
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t byte = in.Next();
    lane.password += static_cast<char>(byte == 0 ? 1 : byte);
  }
  return lane;
}

std::string Xcrypt(const Lane& lane) {
  const std::string setting = "$2b$04$" + auth::detail::EncodeBcrypt64(lane.salt);
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(lane.password.c_str(), setting.c_str(), data.get(), sizeof *data);
  return hash == nullptr ? "" : hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in({data, size});
  const std::size_t lanes = 1 + in.Next() % kMaxLanes;
  std::vector<Lane> read;
  for (std::size_t i = 0; i < lanes; ++i) read.push_back(ReadLane(in));

  std::vector<LaneInput> inputs;
  for (const Lane& lane : read) inputs.push_back({lane.password, &lane.salt});
  std::vector<HashBytes> outputs(lanes);
  auth::detail::BcryptLanes(kCost, inputs, outputs);

  for (std::size_t i = 0; i < lanes; ++i) {
    const std::string ours = "$2b$04$" + auth::detail::EncodeBcrypt64(read[i].salt) +
                             auth::detail::EncodeBcrypt64(outputs[i]);
    if (ours != Xcrypt(read[i])) __builtin_trap();
  }
  return 0;
}
