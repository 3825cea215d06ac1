#pragma once

// What the migration knows about a present table's columns, and how a column is judged against its
// description.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internals/db/schema.hpp"

namespace db::detail {

struct ColumnFacts {
  std::string name;
  std::string type;  // the type's name as the catalog has it: "text", "varchar", "int8", …
  bool nullable = false;
  // The default expression; a sequence's nextval or an identity draws the next number and does
  // not count as a default.
  std::optional<std::string> default_value;
  bool commented = false;
  // The names of the UNIQUE constraints that cover this column alone.
  std::vector<std::string> unique_constraints;
};

struct TableFacts {
  std::vector<ColumnFacts> columns;  // in the table's order

  // The column of exactly that name, if the table has one.
  const ColumnFacts* Find(std::string_view name) const;
  ColumnFacts* Find(std::string_view name);
};

// A default that only draws the next number from a sequence: nextval('…seq'::regclass).
bool IsSequenceDefault(std::string_view expression);

// The facts of a column from its catalog row: the default expression (if any) and whether it is an
// identity column decide between a default and auto-increment.
ColumnFacts MakeColumnFacts(std::string name, std::string type, bool nullable,
                            std::optional<std::string> default_expression, bool identity,
                            bool commented);

// Whether the column has the described type; type names are compared without regard to case.
bool HasType(const Column& column, const ColumnFacts& facts);

// Whether a present column goes through the alter procedure: another type than described, a
// default, or a comment. Nullability alone does not count.
bool NeedsAlter(const Column& column, const ColumnFacts& facts);

}  // namespace db::detail
