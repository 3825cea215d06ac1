/*
 * Turns a table's description into SQL text and sends nothing itself; the migrator runs the
 * results in the order given. Names pass through QuoteIdentifier, while column types are written
 * in exactly as described.
 */
#include "internals/db/ddl.hpp"

namespace db::detail {
namespace {

// The type as a column is declared with it.
std::string Definition(const Column& column) {
  std::string definition(column.type);
  if (column.not_null) definition += " NOT NULL";
  return definition;
}

// Ends with a blank, so that callers append the action directly.
std::string AlterColumn(const Table& table, const Column& column) {
  return "ALTER TABLE " + QuoteIdentifier(table.name) + " ALTER COLUMN " +
         QuoteIdentifier(column.name) + " ";
}

}  // namespace

std::string CreateTableSQL(const Table& table) {
  std::string sql = "CREATE TABLE " + QuoteIdentifier(table.name) + " (";
  std::string keys;
  for (const Column& column : table.columns) {
    sql += QuoteIdentifier(column.name) + " " + Definition(column) + ",";
    if (!column.primary_key) continue;
    // Key columns are gathered into one clause, so a key over two columns becomes PRIMARY KEY
    // ("a","b").
    if (!keys.empty()) keys += ',';
    keys += QuoteIdentifier(column.name);
  }
  if (!keys.empty()) sql += "PRIMARY KEY (" + keys + "),";
  // Every entry above ends with a comma and the last one goes here. The table must have a column:
  // without one this would remove the opening parenthesis.
  sql.pop_back();
  return sql + ")";
}

std::string AddColumnSQL(const Table& table, const Column& column) {
  return "ALTER TABLE " + QuoteIdentifier(table.name) + " ADD " + QuoteIdentifier(column.name) +
         " " + Definition(column);
}

std::vector<std::string> AlterColumnSQL(const Table& table, const Column& column,
                                        const ColumnFacts& facts) {
  std::vector<std::string> statements;
  if (!HasType(column, facts)) {
    // PostgreSQL refuses some conversions, text to bigint for one, unless USING spells out the
    // cast.
    statements.push_back(AlterColumn(table, column) + "TYPE " + std::string(column.type) +
                         " USING " + QuoteIdentifier(column.name) +
                         "::" + std::string(column.type));
  }
  // Works one way only: a NOT NULL found on a column described as nullable stays.
  if (column.not_null && facts.nullable) {
    statements.push_back(AlterColumn(table, column) + "SET NOT NULL");
  }
  if (facts.default_value) statements.push_back(AlterColumn(table, column) + "DROP DEFAULT");
  return statements;
}

std::string DropUniqueSQL(const Table& table, const Column& column) {
  return "ALTER TABLE " + QuoteIdentifier(table.name) + " DROP CONSTRAINT " +
         QuoteIdentifier(UniqueConstraintName(table, column));
}

// Returned unquoted, for example uni_users_email, because the migrator compares it with names read
// from the catalogue.
std::string UniqueConstraintName(const Table& table, const Column& column) {
  return "uni_" + std::string(table.name) + "_" + std::string(column.name);
}

}  // namespace db::detail
