// Holds many idle keep-alive connections open against a server, so its memory per connection
// can be read from outside.
//
//   idle_connections PORT COUNT HOLD_SECONDS
//
// Opens COUNT connections to 127.0.0.1:PORT, sends one health request on each, reads every reply
// whole, prints "ready COUNT" and then keeps the connections open, idle, for HOLD_SECONDS (or
// until it is killed). The process needs COUNT descriptors plus a few.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internals/errors/error.hpp"
#include "tests/e2e/harness/loopback.hpp"

namespace {

constexpr std::string_view kRequest = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

errors::Error SystemError(std::string_view what) {
  return errors::Error{std::string(what) + ": " + std::strerror(errno)};
}

// Connects and sends the request; the reply is read later, so the server answers every
// connection while the rest are still being opened.
errors::Result<int> OpenAndAsk(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(SystemError("socket"));
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = e2e::Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    auto error = SystemError("connect");
    close(fd);
    return std::unexpected(error);
  }
  if (send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != ssize_t(kRequest.size())) {
    auto error = SystemError("send");
    close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// Reads one reply: the header block and as many body bytes as Content-Length says.
errors::Result<void> ReadReply(int fd) {
  std::string reply;
  char chunk[1024];
  for (;;) {
    const auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (!reply.starts_with("HTTP/1.1 200")) return errors::Fail("reply not 200");
      const auto length = reply.find("Content-Length: ");
      const size_t body = length == std::string::npos || length > end
                              ? 0
                              : std::strtoul(reply.c_str() + length + 16, nullptr, 10);
      if (reply.size() >= end + 4 + body) return {};
    }
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got == 0) return errors::Fail("closed by the server");
    if (got < 0) return std::unexpected(SystemError("recv"));
    reply.append(chunk, size_t(got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT HOLD_SECONDS\n", argv[0]);
    return 2;
  }
  const auto port = std::uint16_t(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const unsigned hold = unsigned(std::atoi(argv[3]));

  std::vector<int> connections;
  connections.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    auto fd = OpenAndAsk(port);
    if (!fd) {
      std::fprintf(stderr, "idle_connections: connection %d: %s\n", i, fd.error().text.c_str());
      return 1;
    }
    connections.push_back(*fd);
  }
  for (int i = 0; i < count; ++i) {
    if (auto read = ReadReply(connections[size_t(i)]); !read) {
      std::fprintf(stderr, "idle_connections: connection %d: %s\n", i, read.error().text.c_str());
      return 1;
    }
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  sleep(hold);
  return 0;
}
