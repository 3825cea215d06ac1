#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// "content-type" -> "Content-Type"; a name holding a byte that is not a token byte is kept as is.
std::string CanonicalName(std::string_view name);

// A set of header fields keyed by canonical name, iterated in ascending name order.
class Header {
 public:
  using Fields = std::map<std::string, std::vector<std::string>, std::less<>>;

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
  Fields fields_;
};

}  // namespace http
