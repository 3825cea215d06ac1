/*
 * Encodes bytes as base64url text and signs with HMAC-SHA-256, whose raw result goes through the
 * same encoder.
 */
#include "internals/auth/jws.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace auth::detail {
namespace {

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes need 4 * ((4 + 2) / 3) = 8. The
  // zero that EVP_EncodeBlock adds after them lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string SignHs256(std::string_view key, std::string_view signing_input) {
  // HMAC hashes a key longer than the hash's block itself. An empty key still needs a valid
  // pointer.
  static const unsigned char kNoKey = 0;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNoKey : Bytes(key), static_cast<int>(key.size()),
       Bytes(signing_input), signing_input.size(), mac.data(), &length);
  // Only the `length` bytes that HMAC reported count: 32 here, which become 43 characters.
  return Base64Url(std::string_view(reinterpret_cast<const char*>(mac.data()), length));
}

}  // namespace auth::detail
