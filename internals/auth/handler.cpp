#include "internals/auth/handler.hpp"

#include <atomic>

#include "internals/auth/hashing.hpp"
#include "internals/auth/password.hpp"
#include "internals/auth/token.hpp"
#include "internals/db/offload.hpp"
#include "internals/db/postgre.hpp"
#include "internals/models/user.hpp"
#include "internals/utils/json.hpp"

namespace auth {
namespace {

namespace asio = boost::asio;

std::atomic<std::uint64_t> shed_busy{0};
std::atomic<std::uint64_t> shed_shutting_down{0};

void ShuttingDown(http::Reply& w) {
  shed_shutting_down.fetch_add(1, std::memory_order_relaxed);
  w.header().Set("Connection", "close");
  utils::WriteError(w, 503, {"server shutting down"});
}

// Answers at once instead of queueing work the engine cannot start soon, or at all.
bool Refused(http::Reply& w) {
  HashEngine& engine = Hashing();
  if (engine.shutting_down()) {
    ShuttingDown(w);
    return true;
  }
  if (engine.Busy()) {
    shed_busy.fetch_add(1, std::memory_order_relaxed);
    w.header().Set("Retry-After", "1");
    utils::WriteError(w, 503, {"server busy"});
    return true;
  }
  return false;
}

// Answers a failed hash or comparison: the hasher's own error with `status`, or the engine's
// refusal.
void FailPassword(http::Reply& w, const PasswordFailure& failure, int status) {
  switch (failure.end) {
    case JobEnd::kShuttingDown:
      ShuttingDown(w);
      return;
    case JobEnd::kClientGone:
      w.Abandon();
      return;
    case JobEnd::kHashed:
      utils::WriteError(w, status, failure.error);
      return;
  }
}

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

RequestsShed Shed() {
  return {shed_busy.load(std::memory_order_relaxed),
          shed_shutting_down.load(std::memory_order_relaxed)};
}

asio::awaitable<void> Register(http::Reply& w, const http::Request& r) {
  if (Refused(w)) co_return;
  RegisterRequest request;
  if (auto parsed = utils::ParseJSON(r, request); !parsed) {
    utils::WriteError(w, 400, parsed.error());
    co_return;
  }
  auto hash =
      co_await HashPassword(Hashing(), std::move(request.Password), kPasswordCost, r.client_gone);
  if (!hash) {
    FailPassword(w, hash.error(), 500);
    co_return;
  }
  models::User user{.Name = std::move(request.Name),
                    .Email = std::move(request.Email),
                    .Password = std::move(*hash)};
  auto created = co_await db::Offload([&user] { return db::DB->InsertUser(user); });
  if (!created) {
    utils::WriteError(w, 500, created.error());
    co_return;
  }
  IssueToken(w, user.ID, "Registration successful");
}

asio::awaitable<void> Login(http::Reply& w, const http::Request& r) {
  if (Refused(w)) co_return;
  LoginRequest request;
  if (auto parsed = utils::ParseJSON(r, request); !parsed) {
    utils::WriteError(w, 400, parsed.error());
    co_return;
  }
  auto user = co_await db::Offload([&request] { return db::DB->FindUserByEmail(request.Email); });
  if (!user) {
    utils::WriteError(w, 401, user.error());
    co_return;
  }
  auto matches = co_await ComparePassword(Hashing(), std::move(user->Password),
                                          std::move(request.Password), r.client_gone);
  if (!matches) {
    FailPassword(w, matches.error(), 401);
    co_return;
  }
  IssueToken(w, user->ID, "login Successfully");
}

}  // namespace auth
