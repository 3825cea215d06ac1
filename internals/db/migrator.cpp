#include "internals/db/migrator.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <random>
#include <thread>

#include "internals/db/concurrent_ddl.hpp"
#include "internals/db/ddl.hpp"
#include "internals/db/statement_log.hpp"
#include "internals/log/logger.hpp"

namespace db::detail {
namespace {

const std::string kHasTable =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";

// The inspection of a present table: all six queries are sent every time, because they are part
// of what the service sends to the server at start-up. The alignment decides only on the columns'
// types, nullability, defaults and comments and on single-column unique constraints, so the
// answers of some queries (the current database aside) are read and not used.
const std::string kCurrentDatabase = "SELECT CURRENT_DATABASE()";
// One row per column, in the table's order: name, is_nullable, udt_name, character maximum length,
// numeric precision, radix and scale, datetime precision, length in bits, default, comment and
// identity increment.
const std::string kColumns =
    "SELECT c.column_name, c.is_nullable, c.udt_name, c.character_maximum_length, "
    "c.numeric_precision, c.numeric_precision_radix, c.numeric_scale, c.datetime_precision, "
    "8 * t.typlen, c.column_default, d.description, c.identity_increment "
    "FROM information_schema.columns AS c "
    "LEFT JOIN pg_catalog.pg_namespace AS tn ON tn.nspname = c.udt_schema "
    "LEFT JOIN pg_catalog.pg_type AS t ON t.typnamespace = tn.oid AND t.typname = c.udt_name "
    "LEFT JOIN pg_catalog.pg_namespace AS n ON n.nspname = c.table_schema "
    "LEFT JOIN pg_catalog.pg_class AS r ON r.relnamespace = n.oid AND r.relname = c.table_name "
    "LEFT JOIN pg_catalog.pg_description AS d ON d.classoid = 'pg_catalog.pg_class'::regclass "
    "AND d.objoid = r.oid AND d.objsubid = c.ordinal_position "
    "WHERE c.table_catalog = $1 AND c.table_schema = CURRENT_SCHEMA() AND c.table_name = $2 "
    "ORDER BY c.ordinal_position";
// One row per UNIQUE constraint and column it covers: the constraint, the column, and how many
// columns the constraint covers.
const std::string kUniqueConstraints =
    "SELECT con.conname, a.attname, cardinality(con.conkey) "
    "FROM pg_catalog.pg_constraint AS con "
    "JOIN pg_catalog.pg_class AS r ON r.oid = con.conrelid "
    "JOIN pg_catalog.pg_namespace AS n ON n.oid = r.relnamespace "
    "JOIN pg_catalog.pg_attribute AS a ON a.attrelid = r.oid AND a.attnum = ANY (con.conkey) "
    "WHERE con.contype = 'u' AND n.nspname = CURRENT_SCHEMA() AND r.relname = $1";
// Per column in a PRIMARY KEY or UNIQUE constraint: whether it is in a primary key, in a unique
// constraint.
const std::string kKeyColumns =
    "SELECT a.attname, bool_or(con.contype = 'p'), bool_or(con.contype = 'u') "
    "FROM pg_catalog.pg_constraint AS con "
    "JOIN pg_catalog.pg_class AS r ON r.oid = con.conrelid "
    "JOIN pg_catalog.pg_namespace AS n ON n.oid = r.relnamespace "
    "JOIN pg_catalog.pg_attribute AS a ON a.attrelid = r.oid AND a.attnum = ANY (con.conkey) "
    "WHERE con.contype IN ('p', 'u') AND n.nspname = CURRENT_SCHEMA() AND r.relname = $1 "
    "GROUP BY a.attname";
const std::string kFormattedTypes =
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod) "
    "FROM pg_catalog.pg_attribute AS a "
    "JOIN pg_catalog.pg_class AS r ON r.oid = a.attrelid "
    "JOIN pg_catalog.pg_namespace AS n ON n.oid = r.relnamespace "
    "WHERE n.nspname = CURRENT_SCHEMA() AND r.relname = $1 AND a.attnum > 0 AND NOT "
    "a.attisdropped ORDER BY a.attnum";
const std::string kColumnComment =
    "SELECT d.description FROM pg_catalog.pg_description AS d "
    "JOIN pg_catalog.pg_class AS r ON r.oid = d.objoid "
    "JOIN pg_catalog.pg_namespace AS n ON n.oid = r.relnamespace "
    "JOIN pg_catalog.pg_attribute AS a ON a.attrelid = r.oid AND a.attnum = d.objsubid "
    "WHERE d.classoid = 'pg_catalog.pg_class'::regclass AND n.nspname = CURRENT_SCHEMA() AND "
    "r.relname = $1 AND a.attname = $2";

// Fields of a kColumns row that the alignment uses.
enum ColumnsField {
  kName = 0,
  kNullable = 1,
  kType = 2,
  kDefault = 9,
  kComment = 10,
  kIdentity = 11
};

// Processes started together migrate the same table at the same moment; the one whose statement
// collides looks at the table again, after a pause that differs between processes so that they do
// not collide in step once more.
constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kShortestPause{20};
constexpr std::chrono::milliseconds kLongestPause{200};

std::chrono::milliseconds RandomPause() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<long> pause(kShortestPause.count(), kLongestPause.count());
  return std::chrono::milliseconds(pause(generator));
}

// The alignment's statements come from deep inside the migration: their records name no caller.
constexpr std::source_location kNoCaller{};

errors::Result<bool> CountsAny(const Rows& rows) {
  std::int64_t count = 0;
  std::string_view text = rows.Count() == 1 ? rows.Value(0, 0) : "";
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || parsed.ec != std::errc()) {
    return errors::Fail("unexpected answer to the table check: \"" + std::string(text) + "\"");
  }
  return count > 0;
}

std::optional<std::string> ValueOrNull(const Rows& rows, int row, int column) {
  if (rows.IsNull(row, column)) return std::nullopt;
  return std::string(rows.Value(row, column));
}

TableFacts ColumnsFrom(const Rows& rows) {
  TableFacts table;
  for (int row = 0; row < rows.Count(); ++row) {
    table.columns.push_back(
        MakeColumnFacts(std::string(rows.Value(row, kName)), std::string(rows.Value(row, kType)),
                        rows.Value(row, kNullable) == "YES", ValueOrNull(rows, row, kDefault),
                        !rows.IsNull(row, kIdentity), !rows.IsNull(row, kComment)));
  }
  return table;
}

// From kUniqueConstraints rows (constraint, column, columns covered): a column is unique only
// when a constraint covers it alone.
void MarkUnique(TableFacts& table, const Rows& constraints) {
  for (int row = 0; row < constraints.Count(); ++row) {
    bool alone = constraints.Value(row, 2) == "1";
    if (ColumnFacts* column = table.Find(constraints.Value(row, 1)); column && alone) {
      column->unique_constraints.emplace_back(constraints.Value(row, 0));
    }
  }
}

}  // namespace

errors::Result<void> Migrator::Run(const Table& table) {
  std::optional<errors::Error> first_collision;
  for (int attempt = 1;; ++attempt) {
    auto migrated = RunOnce(table);
    if (migrated && first_collision) {
      logger::Print("Migration met another process's change of the table (" +
                    first_collision->text + ") and checked the table again");
    }
    if (migrated || failure_is_final_ || attempt == kAttempts ||
        !CollidedWithConcurrentChange(migrated.error())) {
      return migrated;
    }
    if (!first_collision) first_collision = migrated.error();
    std::this_thread::sleep_for(RandomPause());
  }
}

errors::Result<void> Migrator::RunOnce(const Table& table) {
  if (!HasTable(table)) return CreateTable(table);
  return AlignTable(table);
}

bool Migrator::HasTable(const Table& table) {
  const auto start = Clock::now();
  const std::array args{Text(table.name), Text("BASE TABLE")};
  Lease lease;
  auto rows = pool_.Run(
      lease, [&](Connection& conn) { return conn.Query(kHasTable, args); }, true);
  errors::Result<bool> found = rows ? CountsAny(*rows) : std::unexpected(rows.error());
  Trace(pool_.counters(), where_, start, rows ? rows->Count() : 0, found ? nullptr : &found.error(),
        kHasTable, args);
  return found.value_or(false);
}

errors::Result<void> Migrator::CreateTable(const Table& table) {
  auto created = Send(where_, CreateTableSQL(table), true);
  if (!created) return std::unexpected(created.error());
  return {};
}

errors::Result<void> Migrator::AlignTable(const Table& table) {
  auto facts = Inspect(table);
  if (!facts) return std::unexpected(facts.error());
  for (const Column& column : table.columns) {
    const ColumnFacts* present = facts->Find(column.name);
    if (present == nullptr) {
      if (auto added = Send(kNoCaller, AddColumnSQL(table, column), true); !added) {
        return std::unexpected(added.error());
      }
      continue;
    }
    // The key column stays as it is, whatever its type, nullability or default.
    if (!column.primary_key) {
      if (NeedsAlter(column, *present)) {
        if (auto altered = AlterColumn(table, column); !altered) return altered;
      }
      if (!present->unique_constraints.empty()) {
        if (auto dropped = Send(kNoCaller, DropUniqueSQL(table, column), true); !dropped) {
          // Only a constraint seen under the name dropped can have gone meanwhile; under another
          // name the server refuses the drop whatever else happens.
          failure_is_final_ =
              std::ranges::find(present->unique_constraints, UniqueConstraintName(table, column)) ==
              present->unique_constraints.end();
          return std::unexpected(dropped.error());
        }
      }
    }
    const std::array args{Text(table.name), Text(column.name)};
    if (auto comment = Read(kColumnComment, args); !comment) {
      return std::unexpected(comment.error());
    }
  }
  return {};
}

errors::Result<TableFacts> Migrator::Inspect(const Table& table) {
  const std::array of_table{Text(table.name)};
  auto database = Read(kCurrentDatabase, {});
  if (!database) return std::unexpected(database.error());
  if (database->Count() != 1) return errors::Fail("no current database");
  const std::array in_database{Text(database->Value(0, 0)), Text(table.name)};

  auto columns = Read(kColumns, in_database);
  if (!columns) return std::unexpected(columns.error());
  // The column types as the client reports them for a row of the table.
  auto probe = Send(kNoCaller, "SELECT * FROM " + QuoteIdentifier(table.name) + " LIMIT 1", false);
  if (!probe) return std::unexpected(probe.error());
  auto unique = Read(kUniqueConstraints, of_table);
  if (!unique) return std::unexpected(unique.error());
  auto keys = Read(kKeyColumns, of_table);
  if (!keys) return std::unexpected(keys.error());
  auto types = Read(kFormattedTypes, of_table);
  if (!types) return std::unexpected(types.error());

  TableFacts facts = ColumnsFrom(*columns);
  MarkUnique(facts, *unique);
  return facts;
}

errors::Result<void> Migrator::AlterColumn(const Table& table, const Column& column) {
  auto facts = Inspect(table);
  if (!facts) return std::unexpected(facts.error());
  const ColumnFacts* now = facts->Find(column.name);
  if (now == nullptr) return {};
  for (const std::string& sql : AlterColumnSQL(table, column, *now)) {
    if (auto altered = Send(kNoCaller, sql, true); !altered) {
      return std::unexpected(altered.error());
    }
  }
  return {};
}

errors::Result<Rows> Migrator::Read(const std::string& sql, std::span<const Arg> args) {
  const auto start = Clock::now();
  Lease lease;
  auto rows = pool_.Run(
      lease, [&](Connection& conn) { return conn.Query(sql, args); }, true);
  Trace(pool_.counters(), kNoCaller, start, kNoRowCount, rows ? nullptr : &rows.error(), sql, args);
  return rows;
}

errors::Result<Rows> Migrator::Send(const std::source_location& where, const std::string& sql,
                                    bool counts_rows) {
  if (collided_ && collided_->sql == sql) {
    // The same change once more: the other process's change that it met did not show, so the
    // failure is the table's own and another pass would end the same way.
    failure_is_final_ = true;
    return std::unexpected(collided_->error);
  }
  const auto start = Clock::now();
  Lease lease;
  auto done = pool_.Run(
      lease, [&](Connection& conn) { return conn.Exec(sql); }, false);
  const std::int64_t rows = !counts_rows ? kNoRowCount : done ? done->Affected() : 0;
  Trace(pool_.counters(), where, start, rows, done ? nullptr : &done.error(), sql, {});
  if (!done && CollidedWithConcurrentChange(done.error()))
    collided_ = FailedChange{sql, done.error()};
  return done;
}

}  // namespace db::detail
