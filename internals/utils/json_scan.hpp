#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace utils::detail {

// What one byte did to the value being scanned.
enum class Scan {
  kContinue,   // the value goes on (or has not begun)
  kEndBefore,  // the value ended just before this byte (a top-level number, literal or string)
  kEndAfter,   // this byte closed the top-level object or array
  kError,      // syntax error; see error()
};

// Checks the syntax of one JSON value a byte at a time. Nesting is kept on a heap stack, so depth
// costs no native stack; more than kMaxDepth open arrays and objects is an error.
class Scanner {
 public:
  static constexpr std::size_t kMaxDepth = 10000;

  // Where feeding stopped: the first byte whose result is not kContinue, or the end.
  struct Stop {
    Scan scan;
    std::size_t at;
  };

  Scan Step(unsigned char c);
  Stop Feed(std::string_view bytes);
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    kBeginValueOrEmpty,  // after "["
    kBeginValue,
    kBeginKeyOrEmpty,  // after "{"
    kBeginKey,
    kEndValue,
    kInString,
    kInStringEscape,
    kInUnicodeEscape,
    kNegative,
    kInteger,  // after a non-zero leading digit
    kZero,     // after a leading zero: no further digits may follow
    kDot,
    kFraction,
    kExponent,
    kExponentSign,
    kExponentDigits,
    kLiteral,
    kError,
  };
  enum class Open : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  Scan InString(unsigned char c);
  Scan InNumber(unsigned char c);
  Scan InLiteral(unsigned char c);
  Scan BeginValue(unsigned char c);
  Scan BeginKey(unsigned char c);
  Scan EndValue(unsigned char c);
  Scan AfterZero(unsigned char c);
  Scan Push(unsigned char c, Open open, State next);
  Scan Fail(unsigned char c, std::string_view context);

  State state_ = State::kBeginValue;
  std::vector<Open> open_;
  int hex_digits_ = 0;
  std::string_view literal_;  // "true", "false" or "null" while in kLiteral
  std::size_t literal_at_ = 0;
  std::string error_;
};

bool IsSpace(unsigned char c);

// The byte as a character literal in single quotes, the way syntax errors show it.
std::string CharLiteral(unsigned char c);

}  // namespace utils::detail
