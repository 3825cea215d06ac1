// The two record operations of the request handlers: the insert and the lookup by email.

#include <array>
#include <charconv>

#include "internals/db/database.hpp"
#include "internals/db/pool.hpp"
#include "internals/db/statement_log.hpp"

namespace db {
namespace {

const std::string kInsertUser =
    R"(INSERT INTO "users" ("name","email","password") VALUES ($1,$2,$3) RETURNING "id")";
const std::string kFirstUserByEmail =
    R"(SELECT * FROM "users" WHERE email = $1 ORDER BY "users"."id" LIMIT $2)";

errors::Result<std::uint64_t> ParseId(std::string_view text) {
  std::uint64_t id = 0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
    return errors::Fail("cannot read the id \"" + std::string(text) + "\"");
  }
  return id;
}

errors::Result<std::uint64_t> InsertedId(const detail::Rows& rows) {
  if (rows.Count() != 1) {
    return errors::Fail("the insert returned " + std::to_string(rows.Count()) + " rows");
  }
  return ParseId(rows.Value(0, 0));
}

// Columns are matched to fields by name; other columns are read and dropped.
errors::Result<models::User> UserFrom(const detail::Rows& rows) {
  models::User user;
  for (int column = 0; column < rows.Columns(); ++column) {
    std::string_view name = rows.Name(column);
    std::string_view value = rows.IsNull(0, column) ? "" : rows.Value(0, column);
    if (name == "id") {
      auto id = ParseId(value);
      if (!id) return std::unexpected(id.error());
      user.ID = *id;
    } else if (name == "name") {
      user.Name = value;
    } else if (name == "email") {
      user.Email = value;
    } else if (name == "password") {
      user.Password = value;
    }
  }
  return user;
}

}  // namespace

errors::Result<void> Database::InsertUser(models::User& user, Budget* budget,
                                          std::source_location where) {
  const auto start = detail::Clock::now();
  detail::Lease lease;
  auto begun = pool_->Run(
      lease, [](detail::Connection& conn) { return conn.Exec("begin"); }, true, budget);
  if (!begun) {
    // No statement of the insert has gone yet, so there is nothing to show in the statement log;
    // the failure counts all the same.
    pool_->counters().failed.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(begun.error());
  }

  // The stored hash is a secret: the statement log shows it redacted.
  const std::array args{detail::Text(user.Name), detail::Text(user.Email),
                        detail::Secret(user.Password)};
  auto inserted = lease->Query(kInsertUser, args);
  auto id = inserted ? InsertedId(*inserted) : std::unexpected(inserted.error());
  errors::Result<void> outcome;
  if (id) {
    if (auto committed = lease->Exec("commit"); !committed) {
      outcome = std::unexpected(committed.error());
    } else {
      user.ID = *id;
    }
  } else {
    outcome = std::unexpected(id.error());
    // Past its budget the connection is closed instead, which rolls back as well.
    if (budget == nullptr || !budget->Over()) {
      if (auto rolled_back = lease->Exec("rollback"); !rolled_back) {
        outcome.error().text += "; " + rolled_back.error().text;
      }
    }
  }
  detail::Trace(pool_->counters(), where, start, inserted ? inserted->Count() : 0,
                outcome ? nullptr : &outcome.error(), kInsertUser, args);
  return outcome;
}

errors::Result<models::User> Database::FindUserByEmail(std::string_view email, Budget* budget,
                                                       std::source_location where) {
  const auto start = detail::Clock::now();
  const std::array args{detail::Text(email), detail::Integer(1)};
  detail::Lease lease;
  auto rows = pool_->Run(
      lease, [&](detail::Connection& conn) { return conn.Query(kFirstUserByEmail, args); }, true,
      budget);
  lease = {};
  errors::Result<models::User> user = !rows                ? std::unexpected(rows.error())
                                      : rows->Count() == 0 ? errors::Fail("record not found")
                                                           : UserFrom(*rows);
  detail::Trace(pool_->counters(), where, start, rows ? rows->Count() : 0,
                user ? nullptr : &user.error(), kFirstUserByEmail, args);
  return user;
}

}  // namespace db
