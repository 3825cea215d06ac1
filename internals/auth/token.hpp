#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"
#include "internals/http/reply.hpp"

namespace auth {

// The key that signs access tokens, as signing_key.hpp says where it comes from (JWT_KEY as the
// process started, or a key file; empty when there is none). Set before main runs, so an
// environment file cannot supply it; only read afterwards.
extern std::string jwtSecret;

// An HS256 JSON Web Token with the claims {"exp":<now + 24 h>,"user_id":<id>}, signed with
// jwtSecret. Fails with "key is invalid" when the key is empty.
errors::Result<std::string> SignAccessToken(std::uint64_t id);

// Whether tokens can be signed at all: "key is invalid" when the key is empty.
errors::Result<void> CheckSigningKey();

// Adds the token cookie, valid for 24 hours; HttpOnly and SameSite=Strict in production,
// SameSite=Lax otherwise.
void SetTokenCookie(http::Reply& w, std::string_view token);

namespace detail {

errors::Result<std::string> SignAccessToken(std::string_view key, std::uint64_t id,
                                            std::time_t now);
std::string TokenCookie(std::string_view token, std::time_t now, bool prod);

}  // namespace detail
}  // namespace auth
