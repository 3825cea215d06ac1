/*
 * Turns a message into a time-stamped line and puts it on standard error, with Write and
 * WriteFatal both going through Emit, which formats the record before it takes output_lock.
 */
#include "internals/log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace logger {
namespace {

// Held for the whole of WriteAll: after a partial write a second call follows, and another
// thread's record must not land between the two.
std::mutex output_lock;

void Emit(std::string_view message) {
  std::string record = Record(std::time(nullptr), message);
  std::lock_guard lock(output_lock);
  WriteAll(STDERR_FILENO, record);
}

}  // namespace

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string JoinOrdinary(const std::vector<Operand>& operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) out += ' ';
    out += operands[i].text;
  }
  return out;
}

std::string JoinFatal(const std::vector<Operand>& operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    // The operands "port", 80, 81 give "port80 81": 80 follows a text, while 80 and 81 are both
    // non-texts.
    if (i > 0 && !operands[i - 1].is_text && !operands[i].is_text) out += ' ';
    out += operands[i].text;
  }
  return out;
}

std::string Record(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string record(stamp);
  record += message;
  // The stamp keeps the record from being empty, so back() is valid for an empty message too.
  if (record.back() != '\n') record += '\n';
  return record;
}

void Write(std::string_view message) {
  Emit(message);
}

void WriteFatal(std::string_view message) {
  Emit(message);
  std::_Exit(1);
}

}  // namespace logger
