/*
 * Picks the signing key from the environment or a file and keeps the result for the life of the
 * process. A file that cannot be read is recorded in the result, which leaves the reaction to the
 * caller.
 */
#include "internals/auth/signing_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace auth {
namespace {

// An empty variable counts as unset, so an empty JWT_KEY_FILE still lets the credentials directory
// be tried.
std::optional<std::string_view> Set(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// The key in the file at `path`, less one line feed at its end.
errors::Result<std::string> ReadKeyFile(const std::string& path) {
  auto failed = [&] {
    return errors::Fail("cannot read the signing key from " + path + ": " + std::strerror(errno));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  std::string key;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before the close, which may change errno.
      auto error = failed();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    key.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Only one is removed: a file ending in two line feeds gives a key ending in one.
  if (key.ends_with('\n')) key.pop_back();
  return key;
}

// Has exactly the type ChooseSigningKey takes; C++20 does not promise that the address of a
// standard library function can be taken.
const char* Getenv(const char* name) {
  return std::getenv(name);
}

}  // namespace

namespace detail {

KeySource ChooseSigningKey(const char* (*getenv)(const char*)) {
  KeySource source;
  const std::optional<std::string_view> given = Set(getenv("JWT_KEY"));
  if (given && *given != kPublishedKey) {
    source.key = std::string(*given);
    return source;
  }
  std::optional<std::string> path;
  if (auto file = Set(getenv("JWT_KEY_FILE"))) {
    path = std::string(*file);
  } else if (auto credentials = Set(getenv("CREDENTIALS_DIRECTORY"))) {
    struct stat status {};
    const std::string credential = std::string(*credentials) + "/jwt-key";
    // A missing credential is no error, but one that exists and cannot be read becomes a failure
    // below.
    if (::stat(credential.c_str(), &status) == 0) path = credential;
  }
  if (path) {
    auto key = ReadKeyFile(*path);
    if (!key) {
      source.failure = key.error();
      return source;
    }
    source.key = std::move(*key);
  }
  // `given` can be set here only when it equals kPublishedKey; any other text returned above.
  if (given) {
    source.notice =
        "JWT_KEY holds the example text shipped with version 1.0.0, which anyone can "
        "read: it is not used as the signing key; " +
        (path ? "the key comes from " + *path
              : std::string("there is no key, so registrations and logins answer 500 "
                            "until JWT_KEY or a key file is set"));
  }
  return source;
}

}  // namespace detail

const KeySource& SigningKeySource() {
  // The first call makes the choice, even during the initialisation of another file's globals;
  // later calls return the same object.
  static const KeySource source = detail::ChooseSigningKey(Getenv);
  return source;
}

}  // namespace auth
