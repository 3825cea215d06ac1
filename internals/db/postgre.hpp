#pragma once

// The service's database: Connect opens the process-wide handle DB from DATABASE_URL, Migrate
// brings the table "users" up to date. Both end the process with a fatal record when they fail.

#include <chrono>

#include "internals/db/database.hpp"

namespace db {

// Set once by Connect, never closed; safe to share between threads without a lock of their own.
inline Database* DB = nullptr;

// `timeout`: the database timeout of requests (see Database::Open).
void Connect(std::chrono::milliseconds timeout = std::chrono::seconds(10));
void Migrate();

}  // namespace db
