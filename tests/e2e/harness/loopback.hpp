#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace e2e {

// 127.0.0.1:port, for connect() and bind().
inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace e2e
