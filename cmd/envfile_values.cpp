/*
 * Turns the raw text of a value into its final form. Double-quoted text goes through Unescape and
 * then Expand, unquoted text through UnquotedText and then Expand. The order matters for the
 * former: Unescape leaves "\$" intact so that Expand can still tell an escaped reference from a
 * real one.
 */
#include "cmd/envfile_values.hpp"

#include "internals/text/text.hpp"

#include "cmd/envfile_text.hpp"

namespace envfile::detail {

std::string Unescape(std::string_view quoted) {
  std::string first;
  first.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      first += quoted[i];
      continue;
    }
    // Both characters are consumed together, so an escaped backslash cannot lend its second half
    // to a following "n": \\n ends as a backslash and an "n", not as a line feed.
    const char next = quoted[++i];
    if (next == 'n') {
      first += '\n';
    } else if (next == 'r') {
      first += '\r';
    } else {
      first += '\\';
      first += next;
    }
  }

  std::string out;
  out.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // "\$" is kept whole: expansion reads it as an escaped reference.
    if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') ++i;
    out += first[i];
  }
  return out;
}

std::string UnquotedText(std::string_view line) {
  const std::string text = text::ToValidUtf8(line);

  std::size_t end = text.size();
  bool after_blank = false;  // so the value's first character never starts a comment
  for (std::size_t pos = 0; pos < text.size();) {
    const Char c = DecodeAt(text, pos);
    // No break here, so a later match overrides an earlier one: "a #b #c" keeps "a #b".
    if (c.code == '#' && after_blank) end = pos;
    after_blank = IsBlank(c.code);
    pos += c.size;
  }

  // `first` equal to `end` means that no character other than a blank was found.
  std::size_t first = end, last = 0;
  for (std::size_t pos = 0; pos < end;) {
    const Char c = DecodeAt(text, pos);
    if (!IsBlank(c.code)) {
      if (first == end) first = pos;
      last = pos + c.size;
    }
    pos += c.size;
  }
  return first == end ? std::string() : text.substr(first, last - first);
}

errors::Result<std::string> Expand(std::string_view value, const Lookup& lookup,
                                   std::size_t& budget) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = value.find_first_of("\\$", pos);
    // When nothing is found, `start` is npos and substr clamps the length, so this appends the
    // whole rest.
    out.append(value.substr(pos, start - pos));
    if (start == std::string_view::npos) break;

    const bool escaped = value[start] == '\\';
    if (escaped && (start + 1 == value.size() || value[start + 1] != '$')) {
      out += '\\';
      pos = start + 1;
      continue;
    }
    // A reference: [\] $ [(] [{] [NAME] [}], each part as long as it can be. The "(" counts for
    // nothing else: $(A) gives the value of A followed by ")", and "$(" alone stays as it is.
    std::size_t end = start + (escaped ? 2 : 1);
    if (end < value.size() && value[end] == '(') ++end;
    if (end < value.size() && value[end] == '{') ++end;
    const std::size_t name_start = end;
    while (end < value.size() && IsReferenceNameByte(value[end])) ++end;
    const std::string_view name = value.substr(name_start, end - name_start);
    if (end < value.size() && value[end] == '}') ++end;
    pos = end;

    if (escaped) {
      // Only the backslash is dropped; \${A} comes out as ${A}.
      out.append(value.substr(start + 1, end - start - 1));
    } else if (name.empty()) {
      out.append(value.substr(start, end - start));
    } else {
      // The copied text is not scanned again, so a "$" inside it stays literal. A name without a
      // definition yields nothing: "costs $5" becomes "costs ", since digits can form a name.
      const std::string_view found = lookup(name);
      // Compared before subtracting, because the unsigned budget would wrap around.
      if (found.size() > budget) return errors::Fail("references expand to too much text");
      budget -= found.size();
      out.append(found);
    }
  }
  return out;
}

}  // namespace envfile::detail
