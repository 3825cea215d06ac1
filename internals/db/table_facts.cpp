/*
 * Turns a column's catalog values into facts and compares those with the described column.
 * MakeColumnFacts settles what counts as a default, and NeedsAlter relies on that.
 */
#include "internals/db/table_facts.hpp"

#include <algorithm>
#include <utility>

#include "internals/text/text.hpp"

namespace db::detail {

const ColumnFacts* TableFacts::Find(std::string_view name) const {
  auto found = std::find_if(columns.begin(), columns.end(),
                            [&](const ColumnFacts& column) { return column.name == name; });
  return found == columns.end() ? nullptr : &*found;
}

ColumnFacts* TableFacts::Find(std::string_view name) {
  // Reuses the const lookup; the cast is sound because this object is not const here.
  return const_cast<ColumnFacts*>(std::as_const(*this).Find(name));
}

bool IsSequenceDefault(std::string_view expression) {
  return expression.starts_with("nextval('") && expression.ends_with("seq'::regclass)");
}

ColumnFacts MakeColumnFacts(std::string name, std::string type, bool nullable,
                            std::optional<std::string> default_expression, bool identity,
                            bool commented) {
  ColumnFacts facts{std::move(name), std::move(type), nullable, std::nullopt, commented, {}};
  // A sequence or identity column keeps default_value empty; otherwise NeedsAlter would report
  // each auto-increment column as having a default to remove.
  if (!identity && !(default_expression && IsSequenceDefault(*default_expression))) {
    facts.default_value = std::move(default_expression);
  }
  return facts;
}

bool HasType(const Column& column, const ColumnFacts& facts) {
  return text::EqualsIgnoreCase(facts.type, column.type);
}

bool NeedsAlter(const Column& column, const ColumnFacts& facts) {
  return !HasType(column, facts) || facts.default_value || facts.commented;
}

}  // namespace db::detail
