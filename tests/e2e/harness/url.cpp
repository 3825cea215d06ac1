/*
 * Reads and rebuilds database URLs by cutting them at the three offsets that Split() finds.
 */
#include "tests/e2e/harness/url.hpp"

namespace e2e {
namespace {

// Where the host, the port and the database stand in the URL.
struct Parts {
  std::size_t host, colon, slash;
};

Parts Split(const std::string& url) {
  const std::size_t host = url.find('@') + 1;
  const std::size_t colon = url.find(':', host);
  return {host, colon, url.find('/', colon)};
}

}  // namespace

std::string UrlHost(const std::string& url) {
  const Parts parts = Split(url);
  return url.substr(parts.host, parts.colon - parts.host);
}

std::uint16_t UrlPort(const std::string& url) {
  const Parts parts = Split(url);
  return static_cast<std::uint16_t>(
      std::stoi(url.substr(parts.colon + 1, parts.slash - parts.colon - 1)));
}

std::string WithPort(const std::string& url, std::uint16_t port) {
  const Parts parts = Split(url);
  return url.substr(0, parts.colon + 1) + std::to_string(port) + url.substr(parts.slash);
}

std::string WithDatabase(const std::string& url, const std::string& database) {
  // Everything after the slash is replaced, a query string included.
  return url.substr(0, Split(url).slash + 1) + database;
}

}  // namespace e2e
