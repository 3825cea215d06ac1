#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "tests/e2e/harness/client.hpp"

namespace e2e {

inline constexpr std::string_view kRegister = "/user/register";
inline constexpr std::string_view kLogin = "/user/login";
inline constexpr std::string_view kRegistered = "Registration successful";
inline constexpr std::string_view kLoggedIn = "login Successfully";

// Sends `body` with POST to `target` on a new connection.
std::optional<Reply> Post(std::string_view target, std::string_view body);

// A success reply with its variable parts (Date, the token, the cookie's expiry) as <date>, <token>
// and <expires>.
std::string SuccessReply(std::string_view message, bool production);
// A failure reply: `status` with the envelope `json` (exactly as it is on the wire, without the
// line feed that follows it) and <date>.
std::string FailureReply(int status, std::string_view json);

// The token and the expiry of a success reply's one token cookie.
struct Issued {
  std::string shape;  // the reply with <date>, <token> and <expires>
  std::string token;
  std::time_t expires = 0;
};
// nullopt (and a test failure) unless the reply has exactly one Set-Cookie with a token cookie.
std::optional<Issued> ReadIssued(const Reply& reply);

// The claims of an access token whose header is the fixed one and whose signature verifies with
// `key`; nullopt (and a test failure) otherwise.
struct Claims {
  std::time_t exp = 0;
  std::uint64_t user_id = 0;
};
std::optional<Claims> VerifyToken(std::string_view token, std::string_view key);

// What a success is checked against.
struct Success {
  std::string_view message;
  std::string_view key;
  bool production = false;
};

// Sends `body` to `target` and checks the whole success reply: its bytes, the token (header,
// signature, exp 24 h after the request) and the cookie's expiry (24 h after the token's moment).
// The token's user id, or nullopt after a failed check.
std::optional<std::uint64_t> ExpectSuccess(std::string_view target, std::string_view body,
                                           const Success& expected);
// Sends `body` to `target` and checks the reply byte for byte against FailureReply().
void ExpectFailure(std::string_view target, std::string_view body, int status,
                   std::string_view json);

}  // namespace e2e
