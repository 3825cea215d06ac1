#pragma once

// The schema changes the migration sends, built from a table's description. Every identifier is
// quoted.

#include <string>
#include <vector>

#include "internals/db/schema.hpp"
#include "internals/db/table_facts.hpp"

namespace db::detail {

// "CREATE TABLE" for `table`: its columns in order, then the primary key.
std::string CreateTableSQL(const Table& table);
// Adds a missing column with its type; no key or constraint comes with it.
std::string AddColumnSQL(const Table& table, const Column& column);
// What brings a present column in line, in this order: its type (converted with a cast), NOT NULL,
// no default. Empty when `facts` already match.
std::vector<std::string> AlterColumnSQL(const Table& table, const Column& column,
                                        const ColumnFacts& facts);
// Drops the column's own unique constraint, which is named "uni_<table>_<column>".
std::string DropUniqueSQL(const Table& table, const Column& column);
// The name under which the migration drops a column's unique constraint: uni_<table>_<column>.
std::string UniqueConstraintName(const Table& table, const Column& column);

}  // namespace db::detail
