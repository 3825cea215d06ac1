#include "internals/http/header.hpp"

#include <array>

namespace http {
namespace {

constexpr auto kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsTokenByte(unsigned char c) {
  return kTokenBytes[c];
}

bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return true;  // kept as is anyway
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  auto it = IsCanonical(name) ? fields_.find(name) : fields_.find(CanonicalName(name));
  if (it == fields_.end())
    it = fields_.emplace(CanonicalName(name), std::vector<std::string>()).first;
  it->second.emplace_back(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  fields_[CanonicalName(name)] = {std::string(value)};
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  // Lookups usually spell the name canonically already; they need no copy then.
  auto it = IsCanonical(name) ? fields_.find(name) : fields_.find(CanonicalName(name));
  return it == fields_.end() ? nullptr : &it->second;
}

std::string_view Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? std::string_view()
                                              : std::string_view(values->front());
}

bool Header::Has(std::string_view name) const {
  return Values(name) != nullptr;
}

}  // namespace http
