#include "internals/db/migrator.hpp"

#include <array>
#include <charconv>

#include "internals/db/statement_log.hpp"

namespace db::detail {
namespace {

const std::string kHasTable =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";

errors::Result<bool> CountsAny(const Rows& rows) {
  std::int64_t count = 0;
  std::string_view text = rows.Count() == 1 ? rows.Value(0, 0) : "";
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || parsed.ec != std::errc()) {
    return errors::Fail("unexpected answer to the table check: \"" + std::string(text) + "\"");
  }
  return count > 0;
}

}  // namespace

std::string CreateTableSQL(const Table& table) {
  std::string sql = "CREATE TABLE " + Quote(table.name) + " (";
  std::string keys;
  for (const Column& column : table.columns) {
    sql += Quote(column.name) + " " + std::string(column.type);
    if (column.not_null) sql += " NOT NULL";
    sql += ",";
    if (!column.primary_key) continue;
    if (!keys.empty()) keys += ',';
    keys += Quote(column.name);
  }
  if (!keys.empty()) sql += "PRIMARY KEY (" + keys + "),";
  sql.pop_back();
  return sql + ")";
}

errors::Result<void> Migrator::AutoMigrate(const Table& table) {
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
  Trace(where_, start, rows ? rows->Count() : 0, found ? nullptr : &found.error(), kHasTable, args);
  return found.value_or(false);
}

errors::Result<void> Migrator::CreateTable(const Table& table) {
  const auto start = Clock::now();
  const std::string sql = CreateTableSQL(table);
  Lease lease;
  auto done = pool_.Run(
      lease, [&](Connection& conn) { return conn.Exec(sql); }, false);
  Trace(where_, start, done ? done->Affected() : 0, done ? nullptr : &done.error(), sql, {});
  if (!done) return std::unexpected(done.error());
  return {};
}

errors::Result<void> Migrator::AlignTable(const Table&) {
  // A present table is kept as it is. Aligning it with the record (adding missing columns,
  // converting column types, dropping a single-column unique constraint) plugs in here, one
  // statement at a time, each logged like the ones above.
  return {};
}

}  // namespace db::detail
