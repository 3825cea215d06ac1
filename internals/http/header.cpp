/*
 * Stores header fields in an array sorted by canonical name, each name once with its values in the
 * order added. Add and Set canonicalise the name and find its place by binary search, while reads
 * scan the array ignoring case and build no canonical copy. Both ways must agree on which
 * spellings are one name, which rests on the token byte table. Pointers and views returned by
 * reads point into the array, so a later Add or Set can invalidate them.
 */
#include "internals/http/header.hpp"

#include <algorithm>
#include <array>

#include "internals/text/text.hpp"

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

bool IsToken(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Lets Add skip a copy for names already in canonical form: "Host" passes, "host" fails at 'h' and
// "HOST" at 'O'. A name such as "a b" fails before its bad byte is reached, which is harmless
// because CanonicalName returns it unchanged.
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
  // The whole name is checked before any letter changes, so a name with a bad byte is never half
  // converted.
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

// `canonical` must already be in canonical form. When nothing is found, inserting at the returned
// position keeps the array sorted, which the next binary search needs.
Header::Fields::iterator Header::Find(std::string_view canonical, bool& found) {
  auto it = std::lower_bound(
      fields_.begin(), fields_.end(), canonical,
      [](const Field& field, std::string_view name) { return field.first < name; });
  found = it != fields_.end() && it->first == canonical;
  return it;
}

const Header::Field* Header::Find(std::string_view name) const {
  // Two names of token bytes have the same canonical spelling exactly when they are equal but for
  // ASCII case; a name holding another byte is kept as it is spelt.
  for (const Field& field : fields_) {
    // "accept" finds "Accept", but "a b" does not find "A B", since a space is no token byte.
    if (field.first.size() == name.size() && text::EqualsIgnoreCase(field.first, name) &&
        (field.first == name || IsToken(name))) {
      return &field;
    }
  }
  return nullptr;
}

void Header::Add(std::string_view name, std::string_view value) {
  // Declared outside the condition because `name` may become a view of it and is used until the
  // end.
  std::string copy;
  if (!IsCanonical(name)) name = copy = CanonicalName(name);
  bool found = false;
  auto it = Find(name, found);
  if (!found) it = fields_.emplace(it, std::string(name), std::vector<std::string>());
  // A repeated name gains another value instead of replacing the first; this is how Admit can
  // count two Host lines.
  it->second.emplace_back(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  const std::string canonical = CanonicalName(name);
  bool found = false;
  auto it = Find(canonical, found);
  if (!found) it = fields_.emplace(it, canonical, std::vector<std::string>());
  // The new text is copied before the old values are dropped, so `value` may be a view of one of
  // them.
  it->second.assign(1, std::string(value));
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  const Field* field = Find(name);
  return field == nullptr ? nullptr : &field->second;
}

// An empty result means either no such field or an empty first value; Has tells the two apart.
std::string_view Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? std::string_view()
                                              : std::string_view(values->front());
}

bool Header::Has(std::string_view name) const {
  return Values(name) != nullptr;
}

}  // namespace http
