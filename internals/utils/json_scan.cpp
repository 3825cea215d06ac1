/*
 * Checks JSON syntax with a state machine that takes one byte per Step and keeps its place in
 * state_, so a caller can go on where Feed stopped. Step passes the byte to the handler of the
 * current state. What may follow a finished value is decided in EndValue from the top of open_,
 * the stack of arrays and objects not yet closed. Once Fail has set kError, each further Step
 * reports the error again.
 */
#include "internals/utils/json_scan.hpp"

#include "internals/text/text.hpp"

namespace utils::detail {

namespace {

// The bytes InString reacts to. Bytes from 0x80 up do not end a run, so ill-formed UTF-8 passes
// the scanner.
bool EndsPlainRun(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

}  // namespace

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string CharLiteral(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\x" + text::HexByte(c);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0xa0 || c == 0xa0 || c == 0xad) {
        // The byte read as a code point: C1 controls, no-break space and soft hyphen do not print.
        out += "\\u00" + text::HexByte(c);
      } else {
        // Builds the two-byte UTF-8 form: 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
  }
  out += '\'';
  return out;
}

Scanner::Stop Scanner::Feed(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (state_ == State::kInString) {
      // Most bytes of a string need no state change: skip straight to the next one that does.
      while (at < bytes.size() && !EndsPlainRun(static_cast<unsigned char>(bytes[at]))) ++at;
      // The input ended inside the string, so there is no byte left to pass to Step.
      if (at == bytes.size()) break;
    }
    Scan scan = Step(static_cast<unsigned char>(bytes[at]));
    if (scan != Scan::kContinue) return {scan, at};
  }
  return {Scan::kContinue, bytes.size()};
}

Scan Scanner::Step(unsigned char c) {
  switch (state_) {
    case State::kBeginValueOrEmpty:
      if (IsSpace(c)) return Scan::kContinue;
      // An empty array: BeginValue left kArrayValue on the stack, so EndValue accepts the bracket
      // and pops it.
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case State::kBeginValue:
      return BeginValue(c);
    case State::kBeginKeyOrEmpty:
      if (IsSpace(c)) return Scan::kContinue;
      if (c == '}') {
        // Push left kObjectKey on top, for which EndValue demands a colon; kObjectValue lets it
        // accept the brace of an empty object.
        open_.back() = Open::kObjectValue;
        return EndValue(c);
      }
      return BeginKey(c);
    case State::kBeginKey:
      return BeginKey(c);
    case State::kEndValue:
      return EndValue(c);
    case State::kInString:
    case State::kInStringEscape:
    case State::kInUnicodeEscape:
      return InString(c);
    case State::kLiteral:
      return InLiteral(c);
    case State::kError:
      return Scan::kError;
    // The states not named above are the number states.
    default:
      return InNumber(c);
  }
}

Scan Scanner::InString(unsigned char c) {
  switch (state_) {
    case State::kInString:
      if (c == '"') {
        // Keys and values share the string states; EndValue tells them apart by the top of open_.
        state_ = State::kEndValue;
      } else if (c == '\\') {
        state_ = State::kInStringEscape;
      } else if (c < 0x20) {
        return Fail(c, "in string literal");
      }
      return Scan::kContinue;
    case State::kInStringEscape:
      if (c == 'u') {
        state_ = State::kInUnicodeEscape;
        hex_digits_ = 0;
        return Scan::kContinue;
      }
      if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
        return Fail(c, "in string escape code");
      }
      state_ = State::kInString;
      return Scan::kContinue;
    default:  // kInUnicodeEscape
      if (text::HexValue(static_cast<char>(c)) < 0) {
        return Fail(c, "in \\u hexadecimal character escape");
      }
      // The digits are counted but not combined, so a lone surrogate is no syntax error.
      if (++hex_digits_ == 4) state_ = State::kInString;
      return Scan::kContinue;
  }
}

// A number has no closing byte of its own. The first byte that cannot belong to it goes on to
// EndValue: in "[12]" the ']' both ends 12 and closes the array.
Scan Scanner::InNumber(unsigned char c) {
  const bool digit = text::IsDigit(static_cast<char>(c));
  switch (state_) {
    case State::kNegative:
      if (!digit) return Fail(c, "in numeric literal");
      state_ = c == '0' ? State::kZero : State::kInteger;
      return Scan::kContinue;
    case State::kInteger:
      if (digit) return Scan::kContinue;
      // After a digit the same may follow as after a leading zero: a dot, an exponent or the end.
      return AfterZero(c);
    case State::kZero:
      return AfterZero(c);
    case State::kDot:
      if (!digit) return Fail(c, "after decimal point in numeric literal");
      state_ = State::kFraction;
      return Scan::kContinue;
    case State::kFraction:
      if (digit) return Scan::kContinue;
      if (c == 'e' || c == 'E') {
        state_ = State::kExponent;
        return Scan::kContinue;
      }
      return EndValue(c);
    case State::kExponent:
      if (c == '+' || c == '-') {
        state_ = State::kExponentSign;
        return Scan::kContinue;
      }
      // Without a sign, this byte must itself be the first exponent digit.
      [[fallthrough]];
    case State::kExponentSign:
      if (!digit) return Fail(c, "in exponent of numeric literal");
      state_ = State::kExponentDigits;
      return Scan::kContinue;
    default:  // kExponentDigits
      if (digit) return Scan::kContinue;
      return EndValue(c);
  }
}

Scan Scanner::InLiteral(unsigned char c) {
  if (c != static_cast<unsigned char>(literal_[literal_at_])) {
    return Fail(c, "in literal " + std::string(literal_) + " (expecting " +
                       CharLiteral(literal_[literal_at_]) + ")");
  }
  if (++literal_at_ == literal_.size()) state_ = State::kEndValue;
  return Scan::kContinue;
}

Scan Scanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) return Scan::kContinue;
  switch (c) {
    case '{':
      return Push(c, Open::kObjectKey, State::kBeginKeyOrEmpty);
    case '[':
      return Push(c, Open::kArrayValue, State::kBeginValueOrEmpty);
    case '"':
      state_ = State::kInString;
      return Scan::kContinue;
    case '-':
      state_ = State::kNegative;
      return Scan::kContinue;
    case '0':
      // Zero has its own state so that no digit can follow: "[01]" fails at '1' with "after array
      // element".
      state_ = State::kZero;
      return Scan::kContinue;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (!text::IsDigit(static_cast<char>(c))) return Fail(c, "looking for beginning of value");
      state_ = State::kInteger;
      return Scan::kContinue;
  }
  state_ = State::kLiteral;
  // The switch above has already matched the first letter.
  literal_at_ = 1;
  return Scan::kContinue;
}

Scan Scanner::BeginKey(unsigned char c) {
  if (IsSpace(c)) return Scan::kContinue;
  if (c != '"') return Fail(c, "looking for beginning of object key string");
  state_ = State::kInString;
  return Scan::kContinue;
}

Scan Scanner::AfterZero(unsigned char c) {
  if (c == '.') {
    state_ = State::kDot;
    return Scan::kContinue;
  }
  if (c == 'e' || c == 'E') {
    state_ = State::kExponent;
    return Scan::kContinue;
  }
  return EndValue(c);
}

// Handles the first byte after a value or key. At top level that byte is not part of the value,
// hence kEndBefore.
Scan Scanner::EndValue(unsigned char c) {
  if (open_.empty()) return Scan::kEndBefore;
  // Set before the space check so that a space really ends a number; otherwise "[1 2]" would go on
  // as one number.
  state_ = State::kEndValue;
  if (IsSpace(c)) return Scan::kContinue;
  // A reference, so an object's single stack entry switches between key and value in place.
  Open& top = open_.back();
  switch (top) {
    case Open::kObjectKey:
      if (c != ':') return Fail(c, "after object key");
      top = Open::kObjectValue;
      state_ = State::kBeginValue;
      return Scan::kContinue;
    case Open::kObjectValue:
      if (c == ',') {
        top = Open::kObjectKey;
        // Not kBeginKeyOrEmpty: after a comma a key must follow, so {"a":1,} is an error. Arrays
        // do the same below with kBeginValue.
        state_ = State::kBeginKey;
        return Scan::kContinue;
      }
      if (c != '}') return Fail(c, "after object key:value pair");
      break;
    case Open::kArrayValue:
      if (c == ',') {
        state_ = State::kBeginValue;
        return Scan::kContinue;
      }
      if (c != ']') return Fail(c, "after array element");
      break;
  }
  open_.pop_back();
  // Closing an inner array or object finishes a value of the outer one, and state_ is already
  // kEndValue for it.
  return open_.empty() ? Scan::kEndAfter : Scan::kContinue;
}

Scan Scanner::Push(unsigned char c, Open open, State next) {
  open_.push_back(open);
  // Checked after the push, so 10000 open levels pass and the 10001st opening bracket is the byte
  // the error shows.
  if (open_.size() > kMaxDepth) return Fail(c, "exceeded max depth");
  state_ = next;
  return Scan::kContinue;
}

Scan Scanner::Fail(unsigned char c, std::string_view context) {
  state_ = State::kError;
  error_ = "invalid character " + CharLiteral(c) + " " + std::string(context);
  return Scan::kError;
}

}  // namespace utils::detail
