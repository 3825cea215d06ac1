#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "cmd/envfile.hpp"

namespace envfile {
namespace {

std::unexpected<errors::Error> SystemFailure(std::string_view step, const std::string& path,
                                             int error) {
  return errors::Fail(std::string(step) + " " + path + ": " +
                      std::system_category().message(error));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

errors::Result<std::string> ReadFile(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return SystemFailure("open", path, errno);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return SystemFailure("read", path, errno);  // a directory fails here, not at open
    }
  }
}

// A variable counts as present whatever its value; its name is its listing up to the first "=".
std::unordered_set<std::string> PresentNames() {
  std::unordered_set<std::string> names;
  for (char** listing = environ; listing != nullptr && *listing != nullptr; ++listing) {
    const std::string_view text(*listing);
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

// setenv would cut a value at a zero byte, setting something the file does not say; it refuses
// an empty name or one holding "=" by itself.
bool Settable(const Entry& entry) {
  return entry.value.find('\0') == std::string::npos;
}

}  // namespace

errors::Result<void> Load(const std::string& path) {
  const auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  const auto entries = Parse(*text);
  if (!entries) return errors::Fail(path + ": " + entries.error().text);

  const auto present = PresentNames();
  for (const Entry& entry : *entries) {
    if (present.contains(entry.name) || !Settable(entry)) continue;
    // Entries come in file order, so a name defined twice ends with its last value. A variable
    // the system refuses anyway is skipped like those above.
    ::setenv(entry.name.c_str(), entry.value.c_str(), 1);
  }
  return {};
}

}  // namespace envfile
