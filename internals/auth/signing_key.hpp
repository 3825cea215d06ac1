#pragma once

// Where the key that signs access tokens comes from, decided once during process initialisation
// (before .env is read, so that file can supply none of it):
//   1. JWT_KEY, byte for byte, when it is set, not empty, and not the example text that version
//      1.0.0 shipped in its environment file (anyone can read that text, so it is no key);
//   2. else a key file: the path in JWT_KEY_FILE, or "jwt-key" in systemd's credentials
//      directory ($CREDENTIALS_DIRECTORY, LoadCredential=) when it holds one;
//   3. else no key: every registration and login answers 500 "key is invalid".
// A key file's bytes are the key, less one line feed at the end.

#include <optional>
#include <string>
#include <string_view>

#include "internals/errors/error.hpp"

namespace auth {

struct KeySource {
  std::string key;
  // A record for the operator once the start begins: the published text was set aside.
  std::optional<std::string> notice;
  // A key file named that could not be read: the start ends with this.
  std::optional<errors::Error> failure;
};

// What process initialisation found; jwtSecret holds its key.
const KeySource& SigningKeySource();

namespace detail {

inline constexpr std::string_view kPublishedKey = "replace-with-a-long-random-secret";

// The choice above, with the environment read through `getenv`.
KeySource ChooseSigningKey(const char* (*getenv)(const char*));

}  // namespace detail
}  // namespace auth
