#include "internals/db/placeholders.hpp"

#include "internals/text/text.hpp"

namespace db::detail {
namespace {

constexpr std::size_t kMaxDigits = 9;  // far above the protocol's 65535 parameters

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool IsNamePart(char c) {
  return IsNameStart(c) || text::IsDigit(c) || c == '$';
}

// Past the quote that closes the quoted run opening at `at`; a doubled quote stands for itself.
std::size_t SkipQuoted(std::string_view sql, std::size_t at, bool backslash_escapes) {
  const char quote = sql[at];
  std::size_t i = at + 1;
  while (i < sql.size()) {
    if (backslash_escapes && sql[i] == '\\') {
      i += 2;
    } else if (sql[i] != quote) {
      ++i;
    } else if (i + 1 < sql.size() && sql[i + 1] == quote) {
      i += 2;
    } else {
      return i + 1;
    }
  }
  return sql.size();
}

// Past the end of the block comment opening at `at`; such comments nest.
std::size_t SkipBlockComment(std::string_view sql, std::size_t at) {
  int depth = 0;
  std::size_t i = at;
  while (i + 1 < sql.size()) {
    if (sql[i] == '/' && sql[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (sql[i] == '*' && sql[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return sql.size();
}

// The tag ("$$" or "$name$") of a dollar-quoted string opening at `at`; empty when none opens.
std::string_view DollarTag(std::string_view sql, std::size_t at) {
  std::size_t i = at + 1;
  if (i < sql.size() && IsNameStart(sql[i])) {
    while (i < sql.size() && IsNamePart(sql[i]) && sql[i] != '$') ++i;
  }
  if (i < sql.size() && sql[i] == '$') return sql.substr(at, i - at + 1);
  return {};
}

// An E'...' string: the quote follows a lone E, which is not the end of a longer name.
bool EscapeStringAt(std::string_view sql, std::size_t quote) {
  if (quote == 0 || (sql[quote - 1] != 'E' && sql[quote - 1] != 'e')) return false;
  return quote == 1 || !IsNamePart(sql[quote - 2]);
}

}  // namespace

std::vector<Placeholder> FindPlaceholders(std::string_view sql) {
  std::vector<Placeholder> found;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'') {
      i = SkipQuoted(sql, i, EscapeStringAt(sql, i));
    } else if (c == '"') {
      i = SkipQuoted(sql, i, false);
    } else if (c == '-' && next == '-') {
      std::size_t line_end = sql.find('\n', i);
      i = line_end == std::string_view::npos ? sql.size() : line_end + 1;
    } else if (c == '/' && next == '*') {
      i = SkipBlockComment(sql, i);
    } else if (c != '$' || (i > 0 && IsNamePart(sql[i - 1]))) {
      ++i;  // a "$" inside a name belongs to the name
    } else if (text::IsDigit(next)) {
      Placeholder placeholder{i, i + 1, 0};
      while (placeholder.end < sql.size() && text::IsDigit(sql[placeholder.end])) {
        ++placeholder.end;
      }
      if (placeholder.end - i - 1 <= kMaxDigits) {
        for (std::size_t d = i + 1; d < placeholder.end; ++d) {
          placeholder.number = placeholder.number * 10 + static_cast<std::size_t>(sql[d] - '0');
        }
      }
      found.push_back(placeholder);
      i = placeholder.end;
    } else if (std::string_view tag = DollarTag(sql, i); !tag.empty()) {
      std::size_t close = sql.find(tag, i + tag.size());
      i = close == std::string_view::npos ? sql.size() : close + tag.size();
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace db::detail
