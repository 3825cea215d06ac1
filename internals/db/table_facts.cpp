#include "internals/db/table_facts.hpp"

#include <algorithm>
#include <utility>

namespace db::detail {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace

const ColumnFacts* TableFacts::Find(std::string_view name) const {
  auto found = std::find_if(columns.begin(), columns.end(),
                            [&](const ColumnFacts& column) { return column.name == name; });
  return found == columns.end() ? nullptr : &*found;
}

ColumnFacts* TableFacts::Find(std::string_view name) {
  return const_cast<ColumnFacts*>(std::as_const(*this).Find(name));
}

bool IsSequenceDefault(std::string_view expression) {
  return expression.starts_with("nextval('") && expression.ends_with("seq'::regclass)");
}

ColumnFacts MakeColumnFacts(std::string name, std::string type, bool nullable,
                            std::optional<std::string> default_expression, bool identity,
                            bool commented) {
  ColumnFacts facts{std::move(name), std::move(type), nullable, std::nullopt, identity, commented};
  if (default_expression && IsSequenceDefault(*default_expression)) {
    facts.auto_increment = true;
  } else if (!identity) {
    facts.default_value = std::move(default_expression);
  }
  return facts;
}

bool HasType(const Column& column, const ColumnFacts& facts) {
  return SameIgnoringCase(facts.type, column.type);
}

bool NeedsAlter(const Column& column, const ColumnFacts& facts) {
  return !HasType(column, facts) || facts.default_value || facts.commented;
}

}  // namespace db::detail
