#pragma once

// The process-wide logger: one record per call on standard error, laid out as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written with one write under a lock.

#include <concepts>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "internals/errors/error.hpp"

namespace logger {

// One operand of a record in its text form. Texts and non-texts join differently in fatal records.
struct Operand {
  std::string text;
  bool is_text;
};

inline Operand ToOperand(std::string_view text) {
  return {std::string(text), true};
}
inline Operand ToOperand(const errors::Error& error) {
  return {error.text, false};
}
template <std::integral N>
Operand ToOperand(N number) {
  return {std::to_string(number), false};
}

// Ordinary records join every two operands with one blank.
std::string JoinOrdinary(const std::vector<Operand>& operands);
// Fatal records put a blank only between two operands of which neither is a text.
std::string JoinFatal(const std::vector<Operand>& operands);

// The complete record for `message` made at `when` (local time), ending in exactly one line feed.
std::string Record(std::time_t when, std::string_view message);

// Writes all of `bytes` to the descriptor, going on after partial writes and interruptions; gives
// up silently when the descriptor fails, since there is nowhere left to report that.
void WriteAll(int fd, std::string_view bytes);

// Writes the record for `message` now.
void Write(std::string_view message);
[[noreturn]] void WriteFatal(std::string_view message);

template <class... Args>
void Print(const Args&... args) {
  Write(JoinOrdinary({ToOperand(args)...}));
}

// Writes the record and ends the process at once with exit status 1; nothing else runs.
template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  WriteFatal(JoinFatal({ToOperand(args)...}));
}

}  // namespace logger
