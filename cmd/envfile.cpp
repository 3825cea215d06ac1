/*
 * Turns the text of an environment file into expanded entries in one forward pass. Parse folds CR
 * LF pairs and hands the text to a Parser, whose Run skips white space and comments and calls
 * Statement for the rest. Statement reads the name, Value the quoted or unquoted text, and the
 * entry is stored before the next statement begins, so a reference sees only definitions above it.
 * All steps share one position and one copy budget, and the first error ends the parse.
 */
#include "cmd/envfile.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

#include "cmd/envfile_text.hpp"
#include "cmd/envfile_values.hpp"
#include "internals/text/text.hpp"

namespace envfile {
namespace {

using detail::Char;
using detail::DecodeAt;

// References may copy this much text on top of the file's own size. A file whose lines each
// repeat the one above grows exponentially; past this it fails instead of exhausting memory.
constexpr std::size_t kExpansionAllowance = std::size_t{1} << 20;

constexpr std::string_view kExport = "export";

// Lets latest_ be searched by string_view without building a string for each reference; this works
// only together with the transparent std::equal_to<>.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// Steps back by whole UTF-8 characters: the bytes C2 A0 go as one no-break space, while a lone A0
// decodes as invalid and stays.
std::string_view TrimTrailingWhiteSpace(std::string_view name) {
  while (!name.empty()) {
    const Char c = detail::DecodeLast(name);
    if (!detail::IsWhiteSpace(c.code)) break;
    name.remove_suffix(c.size);
  }
  return name;
}

std::string Describe(unsigned char b) {
  if (b == '\n') return "a line feed";
  if (b >= 0x20 && b < 0x7F) return std::string("\"") + static_cast<char>(b) + "\"";
  return "byte 0x" + text::HexByte(b);
}

class Parser {
 public:
  explicit Parser(std::string text)
      : text_(std::move(text)), budget_(text_.size() + kExpansionAllowance) {}

  errors::Result<std::vector<Entry>> Run() && {
    for (;;) {
      SkipWhile(detail::IsWhiteSpace);
      if (pos_ == text_.size()) return std::move(entries_);
      if (text_[pos_] == '#') {
        pos_ = std::min(text_.find('\n', pos_), text_.size());
        continue;
      }
      if (auto done = Statement(); !done) return std::unexpected(std::move(done.error()));
    }
  }

 private:
  void SkipWhile(bool (*in_class)(char32_t)) {
    while (pos_ < text_.size()) {
      const Char c = DecodeAt(text_, pos_);
      if (!in_class(c.code)) return;
      pos_ += c.size;
    }
  }

  bool AtBlank() const {
    if (pos_ == text_.size()) return false;
    return detail::IsBlank(DecodeAt(text_, pos_).code);
  }

  std::unexpected<errors::Error> Malformed(std::string_view why, std::size_t at) const {
    const auto line = 1 + std::count(text_.begin(), text_.begin() + at, '\n');
    return errors::Fail("line " + std::to_string(line) + ": " + std::string(why));
  }

  errors::Result<void> Statement() {
    const std::size_t start = pos_;
    // The word is a prefix only when a blank follows: "export A=1" defines A, while "export=1" and
    // "exported=1" rewind and keep it in the name.
    if (std::string_view(text_).substr(pos_).starts_with(kExport)) {
      pos_ += kExport.size();
      if (AtBlank()) {
        SkipWhile(detail::IsBlank);
        if (pos_ == text_.size()) return Malformed("the file ends after \"export\"", start);
      } else {
        pos_ = start;
      }
    }

    const std::size_t name_start = pos_;
    std::size_t sep = name_start;
    while (sep < text_.size() && text_[sep] != '=' && text_[sep] != ':') {
      const auto b = static_cast<unsigned char>(text_[sep]);
      if (!detail::IsNameByte(b)) return Malformed(Describe(b) + " in a variable name", sep);
      ++sep;
    }
    std::string name;
    if (sep < text_.size()) {
      name = TrimTrailingWhiteSpace(std::string_view(text_).substr(name_start, sep - name_start));
      pos_ = sep + 1;
      // Blanks exclude the line feed, so "A=" at the end of a line gets an empty value instead of
      // taking the next line.
      SkipWhile(detail::IsBlank);
    }  // else the text ends without a separator: all of it is the value of the empty name
    auto value = Value();
    if (!value) return std::unexpected(std::move(value.error()));
    // The value is expanded by now, so in A=$A the reference reads the earlier A. This must
    // precede push_back: size() is still the new entry's index, and `name` has not been moved
    // from.
    latest_.insert_or_assign(name, entries_.size());
    entries_.push_back({std::move(name), std::move(*value)});
    return {};
  }

  errors::Result<std::string> Value() {
    if (pos_ == text_.size()) return std::string();
    const char quote = text_[pos_];
    if (quote == '\'' || quote == '"') return Quoted(quote);

    const std::size_t end = std::min(text_.find_first_of("\n\r", pos_), text_.size());
    const std::string text = detail::UnquotedText(std::string_view(text_).substr(pos_, end - pos_));
    pos_ = end;
    return Expand(text);
  }

  errors::Result<std::string> Quoted(char quote) {
    const std::size_t open = pos_;
    std::size_t close = open;
    // A quote right after a backslash does not close the value, and line feeds do not end it. What
    // follows the closing quote is read as a new statement or comment.
    do {
      close = text_.find(quote, close + 1);
      if (close == std::string::npos) return Malformed("unterminated quoted value", open);
    } while (text_[close - 1] == '\\');
    pos_ = close + 1;

    std::string_view inner = std::string_view(text_).substr(open + 1, close - open - 1);
    while (!inner.empty() && inner.front() == quote) inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == quote) inner.remove_suffix(1);
    if (quote == '\'') return std::string(inner);
    return Expand(detail::Unescape(inner));
  }

  errors::Result<std::string> Expand(std::string_view value) {
    return detail::Expand(
        value,
        [this](std::string_view name) -> std::string_view {
          const auto it = latest_.find(name);
          return it == latest_.end() ? std::string_view() : entries_[it->second].value;
        },
        budget_);
  }

  const std::string text_;
  std::size_t pos_ = 0;
  // Declared after text_, whose size initialises it; every expansion in the file draws on this one
  // allowance.
  std::size_t budget_;
  std::vector<Entry> entries_;
  // The latest entry of each name, which references read.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> latest_;
};

}  // namespace

errors::Result<std::vector<Entry>> Parse(std::string_view text) {
  return Parser(detail::FoldLineBreaks(text)).Run();
}

}  // namespace envfile
