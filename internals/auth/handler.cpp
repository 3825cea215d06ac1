#include "internals/auth/handler.hpp"

#include "internals/auth/password.hpp"
#include "internals/auth/token.hpp"
#include "internals/db/postgre.hpp"
#include "internals/models/user.hpp"
#include "internals/utils/json.hpp"

// The closures handed to the database threads are named first and moved in: g++ 12 moves a
// closure made in the argument list of a coroutine call byte by byte, which breaks the strings it
// holds.

namespace auth {
namespace {

namespace asio = boost::asio;

void Count(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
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

RequestsShed Accounts::Shed() const {
  return {Read(shed_busy_), Read(shed_database_), Read(shed_shutting_down_), Read(abandoned_)};
}

// A request's hash starts within the queue limit of the request's arrival, or not at all.
JobTerms Accounts::Terms(const http::Request& r) const {
  return JobTerms(r.departure, hashing_.StartBy(r.received));
}

void Accounts::ShuttingDown(http::Reply& w) {
  Count(shed_shutting_down_);
  w.header().Set("Connection", "close");
  utils::WriteError(w, 503, {"server shutting down"});
}

void Accounts::Busy(http::Reply& w, std::atomic<std::uint64_t>& reason) {
  Count(reason);
  w.header().Set("Retry-After", "1");
  utils::WriteError(w, 503, {"server busy"});
}

void Accounts::Abandon(http::Reply& w) {
  Count(abandoned_);
  w.Abandon();
}

// Answers at once instead of queueing work that cannot start soon, or at all.
bool Accounts::Refused(http::Reply& w, const http::Request& r) {
  if (hashing_.shutting_down()) {
    ShuttingDown(w);
  } else if (hashing_.Busy(r.received)) {
    Busy(w, shed_busy_);
  } else if (database_.Busy()) {
    Busy(w, shed_database_);
  } else {
    return false;
  }
  return true;
}

// Answers a failed hash or comparison: the hasher's own error with `status`, or the engine's
// refusal.
void Accounts::FailPassword(http::Reply& w, JobEnd end, const errors::Error& error, int status) {
  switch (end) {
    case JobEnd::kShuttingDown:
      ShuttingDown(w);
      return;
    case JobEnd::kClientGone:
      Abandon(w);
      return;
    case JobEnd::kNotInTime:
      Busy(w, shed_busy_);
      return;
    case JobEnd::kHashed:
      utils::WriteError(w, status, error);
      return;
  }
}

void Accounts::FailDatabase(http::Reply& w, db::Skipped why) {
  switch (why) {
    case db::Skipped::kClientGone:
      Abandon(w);
      return;
    case db::Skipped::kNotInTime:
      Busy(w, shed_database_);
      return;
  }
}

asio::awaitable<void> Accounts::Register(http::Reply& w, const http::Request& r) {
  if (Refused(w, r)) co_return;
  RegisterRequest request;
  if (auto parsed = utils::ParseJSON(r, request); !parsed) {
    utils::WriteError(w, 400, parsed.error());
    co_return;
  }
  // An account that could not be signed in must not be stored: a retry would store another.
  if (auto key = CheckSigningKey(); !key) {
    utils::WriteError(w, 500, key.error());
    co_return;
  }
  auto hash = co_await HashPassword(hashing_, std::move(request.Password), kPasswordCost, Terms(r));
  if (!hash) {
    FailPassword(w, hash.error().end, hash.error().error, 500);
    co_return;
  }
  models::User user{.Name = std::move(request.Name),
                    .Email = std::move(request.Email),
                    .Password = std::move(*hash)};
  auto insert = [user =
                     std::move(user)](db::Budget& budget) mutable -> errors::Result<std::uint64_t> {
    if (auto inserted = db::DB->InsertUser(user, &budget); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    return user.ID;
  };
  auto created = co_await database_.Run(r.departure, std::move(insert));
  if (!created) {
    FailDatabase(w, created.error());
  } else if (!*created) {
    utils::WriteError(w, 500, created->error());
  } else {
    IssueToken(w, **created, "Registration successful");
  }
}

asio::awaitable<void> Accounts::Login(http::Reply& w, const http::Request& r) {
  if (Refused(w, r)) co_return;
  LoginRequest request;
  if (auto parsed = utils::ParseJSON(r, request); !parsed) {
    utils::WriteError(w, 400, parsed.error());
    co_return;
  }
  // Its hash counts as waiting work from now on, so that a burst is not admitted whole while its
  // lookups run.
  HashEngine::Reservation reservation = hashing_.Reserve();
  auto lookup = [email = std::move(request.Email)](db::Budget& budget) {
    return db::DB->FindUserByEmail(email, &budget);
  };
  auto user = co_await database_.Run(r.departure, std::move(lookup));
  if (!user) {
    FailDatabase(w, user.error());
    co_return;
  }
  if (!*user) {
    utils::WriteError(w, 401, user->error());
    co_return;
  }
  reservation.Release();
  auto matches = co_await ComparePassword(hashing_, std::move((*user)->Password),
                                          std::move(request.Password), Terms(r));
  if (!matches) {
    FailPassword(w, matches.error().end, matches.error().error, 401);
    co_return;
  }
  IssueToken(w, (*user)->ID, "login Successfully");
}

}  // namespace auth
