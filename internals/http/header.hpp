#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// "content-type" -> "Content-Type"; a name holding a byte that is not a token byte is kept as is.
std::string CanonicalName(std::string_view name);

// A set of header fields keyed by canonical name, iterated in ascending name order. A message has
// a handful of fields, so they are kept in one sorted array: a lookup compares lengths before
// bytes and allocates nothing.
class Header {
 public:
  using Field = std::pair<std::string, std::vector<std::string>>;
  using Fields = std::vector<Field>;

  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);
  // The first value of `name`, or the empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;

  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  // The field named `canonical`, or where it would go.
  Fields::iterator Find(std::string_view canonical, bool& found);
  const Field* Find(std::string_view name) const;

  Fields fields_;
};

}  // namespace http
