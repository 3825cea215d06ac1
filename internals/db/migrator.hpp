#pragma once

// Brings the database schema into line with the records at start-up: creates a missing table, or
// aligns a present one column by column. Statements run one by one, each committed on its own and
// each logged like every statement of the data layer.

#include <optional>
#include <source_location>
#include <span>
#include <string>

#include "internals/db/arg.hpp"
#include "internals/db/pool.hpp"
#include "internals/db/schema.hpp"
#include "internals/db/table_facts.hpp"
#include "internals/errors/error.hpp"

namespace db::detail {

class Migrator {
 public:
  // The check for the table and its creation are logged with `where` as their caller; the
  // statements of the alignment, deep inside the migration, name no caller.
  Migrator(Pool& pool, const std::source_location& where) : pool_(pool), where_(where) {}

  // Creates `table` when it is missing, or aligns the present one. When a schema change collides
  // with another process's change of the same table, starts again from the check for the table, a
  // few times; a pass that would send the failed change once more ends with its failure instead.
  errors::Result<void> Run(const Table& table);

 private:
  // One pass: the check for the table, then its creation or its alignment.
  errors::Result<void> RunOnce(const Table& table);
  // A table of that name in the current schema; a failing check only gets a log record and counts
  // as no table.
  bool HasTable(const Table& table);
  errors::Result<void> CreateTable(const Table& table);
  // Adds missing columns and aligns present ones other than the key; never drops, renames or adds
  // anything else.
  errors::Result<void> AlignTable(const Table& table);
  // The table's columns, read with the six inspection queries.
  errors::Result<TableFacts> Inspect(const Table& table);
  // Inspects the table again and sends what brings `column` in line.
  errors::Result<void> AlterColumn(const Table& table, const Column& column);

  // A query that reads the catalogs, as a prepared statement; its record shows no row count.
  errors::Result<Rows> Read(const std::string& sql, std::span<const Arg> args);
  // A statement without parameters, as a simple query.
  errors::Result<Rows> Send(const std::source_location& where, const std::string& sql,
                            bool counts_rows);

  Pool& pool_;
  std::source_location where_;

  struct FailedChange {
    std::string sql;
    errors::Error error;
  };
  // The last schema change that failed as a collision would.
  std::optional<FailedChange> collided_;
  // The last failure is the table's own, not a collision: running again would not help.
  bool failure_is_final_ = false;
};

}  // namespace db::detail
