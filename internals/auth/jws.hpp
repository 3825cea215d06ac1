#pragma once

#include <string>
#include <string_view>

// The pieces of an HS256-signed JSON Web Token.
namespace auth::detail {

// base64url without "=" padding.
std::string Base64Url(std::string_view bytes);

// The signature segment: base64url of HMAC-SHA-256 over `signing_input`. Keys of any length,
// the empty key included.
std::string SignHs256(std::string_view key, std::string_view signing_input);

}  // namespace auth::detail
