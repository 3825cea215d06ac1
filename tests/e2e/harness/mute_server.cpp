/*
 * Listens on a loopback port and lets clients connect, but never sends them a byte, so a database
 * client given its URL waits for an answer. ConnectionRefused() probes for the opposite case, a
 * port where nobody listens.
 */
#include "tests/e2e/harness/mute_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/e2e/harness/loopback.hpp"

namespace e2e {

// Non-blocking, so that Connected() returns at once when no client is waiting.
MuteServer::MuteServer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  // Port 0 lets the system choose a free one; getsockname() then writes the choice into address.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on the loopback");
  }
  port_ = ntohs(address.sin_port);
}

MuteServer::~MuteServer() {
  for (int fd : accepted_) close(fd);
  close(fd_);
}

std::string MuteServer::Url(const std::string& query) const {
  return "postgres://nobody@127.0.0.1:" + std::to_string(port_) + "/none" + query;
}

bool MuteServer::Connected() {
  int accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return false;
  // Kept open until the destructor, so that the client sees silence rather than a closed
  // connection.
  accepted_.push_back(accepted);
  return true;
}

bool ConnectionRefused(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(static_cast<std::uint16_t>(port));
  // errno is read before close() can change it; other connect errors do not count as refused.
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                 errno == ECONNREFUSED;
  close(fd);
  return refused;
}

}  // namespace e2e
