// Many connections that send pipelined requests as fast as the server takes them and never read a
// reply, so that what they cost the server (its send queues, how long it holds them) can be
// watched from outside.
//
//   non_readers PORT COUNT REQUESTS MAX_SECONDS
//
// Opens COUNT connections to 127.0.0.1:PORT, each with a 4 KiB receive buffer, and sends on each
// REQUESTS health requests back to back, reading nothing. Prints "stalled SECONDS" once no
// connection has taken a byte for half a second (the server stopped reading them: its replies
// are stuck), then waits until the server has closed every connection (reset, or end of stream)
// or MAX_SECONDS after the start, and prints
//
//   result COUNT CLOSED FIRST LAST FAILED
//
// CLOSED: connections the server closed; FIRST and LAST: seconds from "stalled" to the first and
// the last of those closings (-1 when none); FAILED: connections that could not be opened. The
// process needs COUNT descriptors plus a few.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n";

struct Connection {
  int fd = -1;
  std::size_t sent = 0;
  bool closed = false;
};

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

bool ClosedByServer(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: non_readers PORT COUNT REQUESTS MAX_SECONDS\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const auto requests = static_cast<std::size_t>(std::atol(argv[3]));
  const auto start = Clock::now();
  const auto give_up = start + std::chrono::seconds(std::atoi(argv[4]));

  std::string pipeline;
  pipeline.reserve(requests * kHealth.size());
  for (std::size_t i = 0; i < requests; ++i) pipeline += kHealth;

  std::vector<Connection> connections;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = e2e::Loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) close(fd);
      ++failed;
      continue;
    }
    connections.push_back({.fd = fd});
  }

  // Feeds every connection what it takes until none takes more for half a second.
  auto last_progress = Clock::now();
  while (Clock::now() - last_progress < 500ms && Clock::now() < give_up) {
    for (Connection& c : connections) {
      if (c.sent == pipeline.size()) continue;
      const ssize_t n = send(c.fd, pipeline.data() + c.sent, pipeline.size() - c.sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        last_progress = Clock::now();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto stalled = Clock::now();
  std::printf("stalled %.2f\n", Seconds(stalled - start));
  std::fflush(stdout);

  double first = -1, last = -1;
  int closed = 0;
  while (closed < static_cast<int>(connections.size()) && Clock::now() < give_up) {
    for (Connection& c : connections) {
      if (c.closed || !ClosedByServer(c.fd)) continue;
      c.closed = true;
      ++closed;
      last = Seconds(Clock::now() - stalled);
      if (first < 0) first = last;
    }
    std::this_thread::sleep_for(10ms);
  }
  for (Connection& c : connections) close(c.fd);
  std::printf("result %d %d %.2f %.2f %d\n", count, closed, first, last, failed);
  return 0;
}
