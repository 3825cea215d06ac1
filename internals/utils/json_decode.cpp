#include "internals/utils/json_decode.hpp"

#include <cstddef>

#include "internals/text/text.hpp"
#include "internals/utils/json_scan.hpp"

namespace utils {

namespace {

using detail::IsSpace;

// The code point of the \uXXXX escape at contents[at], or -1 when there is none.
long UnicodeEscape(std::string_view contents, std::size_t at) {
  if (at + 6 > contents.size() || contents[at] != '\\' || contents[at + 1] != 'u') return -1;
  long cp = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) cp = cp * 16 + text::HexValue(contents[i]);
  return cp;
}

bool IsHighSurrogate(long cp) {
  return cp >= 0xd800 && cp < 0xdc00;
}

bool IsLowSurrogate(long cp) {
  return cp >= 0xdc00 && cp < 0xe000;
}

// The byte a one-letter escape stands for ('"', '\\' and '/' stand for themselves).
char EscapedByte(char letter) {
  switch (letter) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return letter;
  }
}

// Appends the character of the \u escape at contents[at], joining a surrogate pair; a lone
// surrogate becomes U+FFFD. Returns where the escape (or the pair) ends.
std::size_t AppendUnicodeEscape(std::string& out, std::string_view contents, std::size_t at) {
  long cp = UnicodeEscape(contents, at);
  at += 6;
  if (long low = UnicodeEscape(contents, at); IsHighSurrogate(cp) && IsLowSurrogate(low)) {
    text::AppendUtf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00)));
    return at + 6;
  }
  if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
    out += text::kReplacement;  // the escape after a lone high surrogate is decoded on its own
  } else {
    text::AppendUtf8(out, static_cast<char32_t>(cp));
  }
  return at;
}

// Appends the non-ASCII sequence at contents[at], or U+FFFD for one ill-formed byte; returns where
// it ends.
std::size_t AppendMultiByte(std::string& out, std::string_view contents, std::size_t at) {
  std::size_t length = text::Utf8Length(contents, at);
  if (length == 0) {
    out += text::kReplacement;
    return at + 1;
  }
  out.append(contents, at, length);
  return at + length;
}

// The text of a string literal's contents (between the quotes, syntax already checked): escapes
// resolved, surrogate pairs joined, lone surrogates and ill-formed UTF-8 as U+FFFD.
std::string Unquote(std::string_view contents) {
  std::string out;
  out.reserve(contents.size());
  std::size_t at = 0;
  while (at < contents.size()) {
    std::size_t plain = at;
    while (plain < contents.size() && contents[plain] != '\\' &&
           static_cast<unsigned char>(contents[plain]) < 0x80) {
      ++plain;
    }
    out.append(contents, at, plain - at);
    at = plain;
    if (at == contents.size()) break;
    if (contents[at] != '\\') {
      at = AppendMultiByte(out, contents, at);
    } else if (contents[at + 1] == 'u') {
      at = AppendUnicodeEscape(out, contents, at);
    } else {
      out += EscapedByte(contents[at + 1]);
      at += 2;
    }
  }
  return out;
}

// `key` ignoring case the way field keys match: ASCII letters to upper case, KELVIN SIGN to "K"
// and LATIN SMALL LETTER LONG S to "S". Enough for records whose keys are ASCII.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t at = 0; at < key.size(); ++at) {
    char c = key[at];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (key.substr(at, 3) == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN
      out += 'K';
      at += 2;
    } else if (key.substr(at, 2) == "\xc5\xbf") {  // U+017F LATIN SMALL LETTER LONG S
      out += 'S';
      at += 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Fills a record from one JSON value whose syntax the scanner has already checked, so it reads
// without bounds or grammar checks. Nothing here recurses: nested values are only skipped.
class Filler {
 public:
  Filler(std::string_view value, const RecordSlots& record) : in_(value), record_(record) {}

  errors::Result<void> Run() {
    SkipSpace();
    switch (in_[at_]) {
      case 'n':
        return {};
      case '{':
        return FillObject();
      default: {
        std::string_view kind = KindAt();
        return errors::Fail("json: cannot unmarshal " + std::string(kind) + " into value of type " +
                            std::string(record_.package) + "." + std::string(record_.name));
      }
    }
  }

 private:
  errors::Result<void> FillObject() {
    std::optional<errors::Error> mismatch;
    ++at_;  // '{'
    SkipSpace();
    if (in_[at_] == '}') return {};
    for (;;) {
      std::string key = Unquote(StringContents());
      SkipSpace();
      ++at_;  // ':'
      SkipSpace();
      const FieldSlot* field = Match(key);
      char first = in_[at_];
      if (first == '"') {
        std::string_view contents = StringContents();
        if (field != nullptr) *field->text = Unquote(contents);
      } else {
        std::string_view kind = KindAt();
        SkipValue();
        if (field != nullptr && first != 'n' && !mismatch) {
          mismatch = errors::Error{"json: cannot unmarshal " + std::string(kind) + " into field " +
                                   std::string(record_.name) + "." + std::string(field->key) +
                                   " of type string"};
        }
      }
      SkipSpace();
      if (in_[at_++] == '}') break;  // otherwise ','
      SkipSpace();
    }
    if (mismatch) return std::unexpected(*mismatch);
    return {};
  }

  // Exact key first; only when no field has it, the first field equal to it ignoring case.
  const FieldSlot* Match(std::string_view key) const {
    for (const FieldSlot& field : record_.fields) {
      if (field.key == key) return &field;
    }
    std::string folded = FoldKey(key);
    for (const FieldSlot& field : record_.fields) {
      if (FoldKey(field.key) == folded) return &field;
    }
    return nullptr;
  }

  std::string_view KindAt() const {
    switch (in_[at_]) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  // At an opening quote: the literal's contents; moves past the closing quote.
  std::string_view StringContents() {
    std::size_t start = ++at_;
    while (in_[at_] != '"') at_ += in_[at_] == '\\' ? 2 : 1;
    return in_.substr(start, at_++ - start);
  }

  // Skips a value that is not a string.
  void SkipValue() {
    char first = in_[at_];
    if (first == '{' || first == '[') {
      std::size_t depth = 0;
      do {
        char c = in_[at_];
        if (c == '"') {
          StringContents();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++at_;
      } while (depth > 0);
    } else {
      // A number or a literal: it runs up to the next space, comma or closing bracket, or the end.
      while (at_ < in_.size() && !IsSpace(in_[at_]) && in_[at_] != ',' && in_[at_] != '}' &&
             in_[at_] != ']') {
        ++at_;
      }
    }
  }

  void SkipSpace() {
    while (at_ < in_.size() && IsSpace(in_[at_])) ++at_;
  }

  std::string_view in_;
  const RecordSlots& record_;
  std::size_t at_ = 0;
};

}  // namespace

errors::Result<void> DecodeJson(std::string_view body, const std::optional<std::string>& read_error,
                                const RecordSlots& record) {
  detail::Scanner scanner;
  auto [scan, at] = scanner.Feed(body);
  std::optional<std::size_t> end;
  switch (scan) {
    case detail::Scan::kContinue:
      break;
    case detail::Scan::kEndBefore:
      end = at;
      break;
    case detail::Scan::kEndAfter:
      end = at + 1;
      break;
    case detail::Scan::kError:
      return errors::Fail(scanner.error());
  }
  if (!end) {
    if (read_error) return errors::Fail(*read_error);
    // A number or literal at the very end is complete if a following space would end it.
    if (scanner.Step(' ') != detail::Scan::kEndBefore) {
      for (char c : body) {
        if (!IsSpace(c)) return errors::Fail("unexpected EOF");
      }
      return errors::Fail("EOF");
    }
    end = body.size();
  }
  return Filler(body.substr(0, *end), record).Run();
}

}  // namespace utils
