// Many connections that each send a large request head and never finish it, held open against a
// server, so that its memory and its answers to other clients can be watched from outside.
//
//   stalled_heads PORT COUNT BYTES MAX_SECONDS
//
// Opens COUNT connections to 127.0.0.1:PORT and sends on each BYTES of one request head: the
// request line, a Host header and one header whose value never ends, so the head is never
// complete. With BYTES 0 each sends a whole health request instead and then idles, kept open
// whether or not it is answered (a server that stops accepting must not end the scenario).
//
// While they change, prints "status SECONDS ANSWERED CLOSED" at most every 100 ms (see below).
// Prints "ready SECONDS" once every connection has sent all its bytes (with BYTES 0: has been
// answered) or been closed by the server, then holds the rest open until SIGTERM or SIGINT, or
// MAX_SECONDS after the start. Before exiting it closes them all and prints
//
//   result COUNT SENT ANSWERED CLOSED TIMED_OUT OTHER_REPLIES FAILED
//
// SENT: connections that sent all their bytes; ANSWERED: those answered 200; CLOSED: those the
// server closed (reset or end of stream), whatever they had sent; TIMED_OUT: those of them
// answered 408 first; OTHER_REPLIES: those answered anything but 200 or 408 first; FAILED:
// connections that could not be opened. The process needs COUNT descriptors plus a few.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/harness/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Connections whose handshake is under way at once: more would overflow the listen backlog and
// wait for the kernel's one-second SYN retry instead of the server.
constexpr std::size_t kConnectingAtOnce = 256;
// Start of the reply kept per connection, enough for its status line.
constexpr std::size_t kReplyKept = 16;

enum class State { kWaiting, kConnecting, kSending, kHolding, kClosed, kFailed };

struct Connection {
  int fd = -1;
  State state = State::kWaiting;
  std::size_t sent = 0;
  std::string reply;
};

struct Counts {
  int sent = 0;
  int answered = 0;
  int closed = 0;
  int timed_out = 0;
  int other_replies = 0;
  int failed = 0;
};

class Client {
 public:
  Client(std::uint16_t port, std::size_t count, std::size_t bytes, int epoll_fd)
      : port_(port), connections_(count), epoll_(epoll_fd), whole_(bytes == 0) {
    head_ = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (whole_) {
      head_ += "\r\n";
    } else {
      head_ += "X-Fill: ";
      if (bytes > head_.size()) head_.resize(bytes, 'a');
    }
  }

  // Starts handshakes up to kConnectingAtOnce in flight.
  void Open() {
    while (next_ < connections_.size() && connecting_ < kConnectingAtOnce) {
      Connection& connection = connections_[next_];
      const std::uint64_t index = next_++;
      connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (connection.fd < 0) {
        Fail(connection, "socket");
        continue;
      }
      sockaddr_in address = e2e::Loopback(port_);
      if (connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
          errno != EINPROGRESS) {
        Fail(connection, "connect");
        continue;
      }
      epoll_event event{.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                        .data = {.u64 = index}};
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
        Fail(connection, "epoll_ctl");
        continue;
      }
      connection.state = State::kConnecting;
      ++connecting_;
    }
  }

  void Handle(std::uint64_t index, std::uint32_t events) {
    Connection& connection = connections_[index];
    // An event left over from the same wait, after the connection was closed.
    if (connection.state == State::kClosed || connection.state == State::kFailed) return;
    if (connection.state == State::kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      --connecting_;
      connection.state = State::kSending;
      if (error != 0) {
        errno = error;
        Fail(connection, "connect");
        return;
      }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && Read(connection)) return;
    if (connection.state == State::kSending) Send(connection);
  }

  // Every connection has sent all its bytes (or been answered), been closed or failed.
  bool Settled() const {
    if (next_ < connections_.size()) return false;
    return std::ranges::all_of(connections_, [this](const Connection& connection) {
      switch (connection.state) {
        case State::kClosed:
        case State::kFailed:
          return true;
        case State::kHolding:
          return !whole_ || !connection.reply.empty();
        default:
          return false;
      }
    });
  }

  Counts Count() const {
    Counts counts;
    for (const Connection& connection : connections_) {
      if (connection.sent == head_.size()) ++counts.sent;
      if (connection.state == State::kFailed) ++counts.failed;
      const bool answered = connection.reply.starts_with("HTTP/1.1 200");
      if (answered) ++counts.answered;
      if (connection.state != State::kClosed) continue;
      ++counts.closed;
      if (connection.reply.starts_with("HTTP/1.1 408")) {
        ++counts.timed_out;
      } else if (!connection.reply.empty() && !answered) {
        ++counts.other_replies;
      }
    }
    return counts;
  }

  void CloseAll() {
    for (Connection& connection : connections_) {
      if (connection.fd >= 0) close(connection.fd);
      connection.fd = -1;
    }
  }

 private:
  // Drains what the server sent; true when it closed the connection.
  bool Read(Connection& connection) {
    char chunk[4096];
    for (;;) {
      const ssize_t got = recv(connection.fd, chunk, sizeof chunk, 0);
      if (got > 0) {
        const std::size_t room = kReplyKept - std::min(kReplyKept, connection.reply.size());
        connection.reply.append(chunk, std::min(room, std::size_t(got)));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      Closed(connection);
      return true;
    }
  }

  void Send(Connection& connection) {
    while (connection.sent < head_.size()) {
      const ssize_t put = send(connection.fd, head_.data() + connection.sent,
                               head_.size() - connection.sent, MSG_NOSIGNAL);
      if (put > 0) {
        connection.sent += std::size_t(put);
        continue;
      }
      if (put < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Closed(connection);
      return;
    }
    connection.state = State::kHolding;
    // Only the server's reply or close matters from now on.
    epoll_event event{.events = EPOLLIN | EPOLLRDHUP | EPOLLET,
                      .data = {.u64 = std::uint64_t(&connection - connections_.data())}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
  }

  void Closed(Connection& connection) {
    connection.state = State::kClosed;
    close(connection.fd);  // also leaves the epoll set
    connection.fd = -1;
  }

  void Fail(Connection& connection, std::string_view step) {
    if (failures_reported_++ < 5) {
      std::fprintf(stderr, "stalled_heads: %.*s: %s\n", int(step.size()), step.data(),
                   std::strerror(errno));
    }
    if (connection.state == State::kConnecting) --connecting_;
    if (connection.fd >= 0) close(connection.fd);
    connection.fd = -1;
    connection.state = State::kFailed;
  }

  std::uint16_t port_;
  std::vector<Connection> connections_;
  int epoll_;
  bool whole_;
  std::string head_;
  std::size_t next_ = 0;
  std::size_t connecting_ = 0;
  int failures_reported_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT COUNT BYTES MAX_SECONDS\n", argv[0]);
    return 2;
  }
  const auto port = std::uint16_t(std::atoi(argv[1]));
  const auto count = std::size_t(std::atol(argv[2]));
  const auto bytes = std::size_t(std::atol(argv[3]));
  const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  const auto start = Clock::now();

  // The signals that end the hold arrive as readable data, so one epoll wait covers everything.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (signals < 0 || epoll_fd < 0) {
    std::perror("stalled_heads: signalfd or epoll_create1");
    return 1;
  }
  constexpr std::uint64_t kSignalKey = ~std::uint64_t{0};
  epoll_event signal_event{.events = EPOLLIN, .data = {.u64 = kSignalKey}};
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signals, &signal_event);

  Client client(port, count, bytes, epoll_fd);
  std::vector<epoll_event> events(1024);
  bool ready = false;
  bool stopping = false;
  auto last_status = start;
  std::pair<int, int> status{0, 0};
  while (!stopping && Clock::now() < deadline) {
    client.Open();
    const int ready_count = epoll_wait(epoll_fd, events.data(), int(events.size()), 100);
    if (ready_count < 0 && errno != EINTR) {
      std::perror("stalled_heads: epoll_wait");
      return 1;
    }
    for (int i = 0; i < ready_count; ++i) {
      if (events[std::size_t(i)].data.u64 == kSignalKey) {
        stopping = true;
      } else {
        client.Handle(events[std::size_t(i)].data.u64, events[std::size_t(i)].events);
      }
    }
    const auto now = Clock::now();
    if (now - last_status >= std::chrono::milliseconds(100)) {
      last_status = now;
      const Counts counts = client.Count();
      if (std::pair(counts.answered, counts.closed) != status) {
        status = {counts.answered, counts.closed};
        std::printf("status %.2f %d %d\n", std::chrono::duration<double>(now - start).count(),
                    counts.answered, counts.closed);
        std::fflush(stdout);
      }
    }
    if (!ready && client.Settled()) {
      ready = true;
      std::printf("ready %.2f\n", std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
    }
  }
  const Counts counts = client.Count();
  client.CloseAll();
  std::printf("result %zu %d %d %d %d %d %d\n", count, counts.sent, counts.answered, counts.closed,
              counts.timed_out, counts.other_replies, counts.failed);
  return 0;
}
