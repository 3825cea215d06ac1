#pragma once

#include <cstdint>
#include <string>

namespace e2e {

// The parts of a test cluster's URL, "postgres://user@HOST:PORT/DATABASE".
std::string UrlHost(const std::string& url);
std::uint16_t UrlPort(const std::string& url);
// The URL with another port, or another database.
std::string WithPort(const std::string& url, std::uint16_t port);
std::string WithDatabase(const std::string& url, const std::string& database);

}  // namespace e2e
