#pragma once

// Brings the database schema into line with the records at start-up: creates a missing table,
// and is where a present one is aligned.

#include <source_location>
#include <string>

#include "internals/db/pool.hpp"
#include "internals/db/schema.hpp"
#include "internals/errors/error.hpp"

namespace db::detail {

// "CREATE TABLE" for `table`: its columns in order, then the primary key.
std::string CreateTableSQL(const Table& table);

class Migrator {
 public:
  // Statements are logged with `where` as their caller.
  Migrator(Pool& pool, const std::source_location& where) : pool_(pool), where_(where) {}

  errors::Result<void> AutoMigrate(const Table& table);

 private:
  // A table of that name in the current schema; a failing check only gets a log record and counts
  // as no table.
  bool HasTable(const Table& table);
  errors::Result<void> CreateTable(const Table& table);
  errors::Result<void> AlignTable(const Table& table);

  Pool& pool_;
  std::source_location where_;
};

}  // namespace db::detail
