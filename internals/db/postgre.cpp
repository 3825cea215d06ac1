/*
 * Opens the handle and migrates through it, so Connect must come before Migrate. An unset
 * DATABASE_URL reaches Open as an empty string, and release leaves DB owning the handle.
 */
#include "internals/db/postgre.hpp"

#include <cstdlib>

#include "internals/log/logger.hpp"

namespace db {

void Connect(std::chrono::milliseconds timeout) {
  const char* url = std::getenv("DATABASE_URL");
  auto opened = Database::Open(url ? url : "", timeout);
  if (!opened) logger::Fatal("Failed to connect to database:", opened.error());
  DB = opened->release();
  logger::Print("db connected");
}

void Migrate() {
  if (auto migrated = DB->MigrateUsers(); !migrated) {
    logger::Fatal("Migration failed:", migrated.error());
  }
  logger::Print("Database migrated");
}

}  // namespace db
