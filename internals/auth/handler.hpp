#pragma once

// The account handlers. Each answers exactly once: 400 for a body that cannot be decoded, 401 for
// a failed login lookup or password check, 500 for any other failure, 200 with the token cookie.
// While the hashing engine or the database threads have more work waiting than their limits, they
// answer 503 at once; once the server is shutting down, a request whose work has not started is
// answered 503 and the connection closes. A request whose client leaves ends without a reply, and
// nothing is stored for it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "internals/auth/hash_engine.hpp"
#include "internals/auth/records.hpp"
#include "internals/db/workers.hpp"
#include "internals/http/reply.hpp"
#include "internals/http/request.hpp"

namespace auth {

// The bcrypt cost of stored passwords.
inline constexpr int kPasswordCost = 10;

// Account requests that ended without their work, since the process started.
struct RequestsShed {
  std::uint64_t busy = 0;           // answered 503: the hashing queue was too long
  std::uint64_t database = 0;       // answered 503: the database work could not start in time
  std::uint64_t shutting_down = 0;  // answered 503: the server was stopping
  std::uint64_t abandoned = 0;      // no reply: the client left while its work waited
};

// The handlers of POST /user/register and POST /user/login, with what they run their slow steps
// on. The database handle is DB and the signing key jwtSecret, both process-wide.
class Accounts {
 public:
  Accounts(HashEngine& hashing, db::Workers& database) : hashing_(hashing), database_(database) {}

  // POST /user/register: stores a new account and signs the caller in.
  boost::asio::awaitable<void> Register(http::Reply& w, const http::Request& r);
  // POST /user/login: checks the credentials of the account with that email and signs it in.
  boost::asio::awaitable<void> Login(http::Reply& w, const http::Request& r);

  RequestsShed Shed() const;

 private:
  bool Refused(http::Reply& w, const http::Request& r);
  JobTerms Terms(const http::Request& r) const;
  void ShuttingDown(http::Reply& w);
  void Busy(http::Reply& w, std::atomic<std::uint64_t>& reason);
  void Abandon(http::Reply& w);
  void FailPassword(http::Reply& w, JobEnd end, const errors::Error& error, int status);
  void FailDatabase(http::Reply& w, db::Skipped why);

  HashEngine& hashing_;
  db::Workers& database_;
  std::atomic<std::uint64_t> shed_busy_{0};
  std::atomic<std::uint64_t> shed_database_{0};
  std::atomic<std::uint64_t> shed_shutting_down_{0};
  std::atomic<std::uint64_t> abandoned_{0};
};

}  // namespace auth
