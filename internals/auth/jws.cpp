#include "internals/auth/jws.hpp"

#include <botan/base64.h>
#include <botan/hmac.h>
#include <botan/sha2_32.h>

#include <algorithm>
#include <cstdint>

namespace auth::detail {
namespace {

constexpr std::size_t kSha256BlockBytes = 64;

const std::uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  std::string out = Botan::base64_encode(Bytes(bytes), bytes.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string SignHs256(std::string_view key, std::string_view signing_input) {
  Botan::HMAC hmac(new Botan::SHA_256);  // takes ownership
  // HMAC hashes a key longer than the block first; doing it here keeps keys of any length
  // within what Botan accepts.
  if (key.size() > kSha256BlockBytes) {
    Botan::SHA_256 sha;
    hmac.set_key(sha.process(Bytes(key), key.size()));
  } else {
    hmac.set_key(Bytes(key), key.size());
  }
  hmac.update(Bytes(signing_input), signing_input.size());
  Botan::secure_vector<std::uint8_t> mac = hmac.final();
  return Base64Url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace auth::detail
