#include "internals/auth/handler.hpp"

#include "internals/auth/password.hpp"
#include "internals/auth/token.hpp"
#include "internals/db/postgre.hpp"
#include "internals/models/user.hpp"
#include "internals/utils/json.hpp"

namespace auth {
namespace {

// Signs the account in: the token cookie and the confirmation, or 500 when signing fails.
void IssueToken(http::Reply& w, std::uint64_t id, std::string message) {
  auto token = SignAccessToken(id);
  if (!token) {
    utils::WriteError(w, 500, token.error());
    return;
  }
  SetTokenCookie(w, *token);
  utils::WriteJson(w, 200, Response{std::move(message)});
}

}  // namespace

void Register(http::Reply& w, const http::Request& r) {
  RegisterRequest request;
  if (auto parsed = utils::ParseJSON(r, request); !parsed) {
    utils::WriteError(w, 400, parsed.error());
    return;
  }
  auto hash = HashPassword(request.Password, kPasswordCost);
  if (!hash) {
    utils::WriteError(w, 500, hash.error());
    return;
  }
  models::User user{.Name = std::move(request.Name),
                    .Email = std::move(request.Email),
                    .Password = std::move(*hash)};
  if (auto created = db::DB->InsertUser(user); !created) {
    utils::WriteError(w, 500, created.error());
    return;
  }
  IssueToken(w, user.ID, "Registration successful");
}

void Login(http::Reply& w, const http::Request& r) {
  LoginRequest request;
  if (auto parsed = utils::ParseJSON(r, request); !parsed) {
    utils::WriteError(w, 400, parsed.error());
    return;
  }
  auto user = db::DB->FindUserByEmail(request.Email);
  if (!user) {
    utils::WriteError(w, 401, user.error());
    return;
  }
  if (auto matches = ComparePassword(user->Password, request.Password); !matches) {
    utils::WriteError(w, 401, matches.error());
    return;
  }
  IssueToken(w, user->ID, "login Successfully");
}

}  // namespace auth
