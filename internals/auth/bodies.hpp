#pragma once

// The JSON bodies of the account routes: the two requests and the reply of a success, with the
// shapes the JSON codec reads and writes them in.

#include <string>
#include <type_traits>

#include "internals/utils/json_record.hpp"

namespace auth {

// The body of a registration request.
struct RegisterRequest {
  std::string Name;
  std::string Email;
  std::string Password;
};

// The body of a login request.
struct LoginRequest {
  std::string Email;
  std::string Password;
};

// The body of a successful registration or login. `Message` goes out under the key "Token" that
// clients read, although it carries a confirmation text and never the token.
struct Response {
  std::string Message;
};

constexpr auto JsonShape(std::type_identity<RegisterRequest>) {
  using R = RegisterRequest;
  return utils::Describe<R>("auth", "RegisterRequest",
                            {{"Name", &R::Name}, {"Email", &R::Email}, {"Password", &R::Password}});
}

constexpr auto JsonShape(std::type_identity<LoginRequest>) {
  using R = LoginRequest;
  return utils::Describe<R>("auth", "LoginRequest",
                            {{"Email", &R::Email}, {"Password", &R::Password}});
}

constexpr auto JsonShape(std::type_identity<Response>) {
  return utils::Describe<Response>("auth", "Response", {{"Token", &Response::Message}});
}

}  // namespace auth
