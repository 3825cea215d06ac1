/*
 * Relays TCP connections through one background thread that polls a wake pipe, the listening
 * socket and both sockets of each open pair. The constructor opens the listener and starts the
 * thread, which alone handles the pairs. The atomic frozen_ flag is read once per round and
 * decides whether the pairs are polled for input. Destruction closes the pipe's write end, which
 * ends the loop, and then joins the thread.
 */
#include "tests/e2e/harness/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/e2e/harness/loopback.hpp"

namespace e2e {
namespace {

// One relayed connection: the client's socket and the target's.
struct Pair {
  int client;
  int target;
};

// Moves what `from` has to `to`; false when either end closed.
bool Pass(int from, int to) {
  char buffer[16384];
  ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    // send may take only part of the data: with 16384 bytes read and 10000 taken, the next turn
    // sends 6384 from offset 10000. MSG_NOSIGNAL turns a closed peer into an error return instead
    // of a SIGPIPE.
    ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace

Relay::Relay(std::uint16_t target_port, const std::string& host) {
  target_ = Loopback(target_port);
  if (::inet_pton(AF_INET, host.c_str(), &target_.sin_addr) != 1) {
    throw std::runtime_error("relay: not an IPv4 address: " + host);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = target_;
  // Port 0 lets the kernel pick a free port, which getsockname reads back into address below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because Run() uses target_, listener_ and wake_ at once.
  thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() {
  ::close(wake_[1]);
  // The closed write end shows up as a hang-up on wake_[0]. The descriptors below stay open until
  // the thread has stopped polling them.
  thread_.join();
  ::close(wake_[0]);
  ::close(listener_);
}

void Relay::Run() {
  std::vector<Pair> pairs;
  for (;;) {
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    // Frozen, nothing is read: bytes stay in the kernel's buffers, as on a silent network.
    const bool frozen = frozen_;
    for (const Pair& pair : pairs) {
      watched.push_back({pair.client, static_cast<short>(frozen ? 0 : POLLIN), 0});
      watched.push_back({pair.target, static_cast<short>(frozen ? 0 : POLLIN), 0});
    }
    ::poll(watched.data(), watched.size(), 20);  // short, so that a thaw is seen soon
    if (watched[0].revents != 0) break;
    std::vector<Pair> open;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // Pair 0 sits at 2 and 3, pair 1 at 4 and 5. A new connection joins pairs only after this
      // loop, so the indexes still match.
      const pollfd& client = watched[2 + 2 * i];
      const pollfd& target = watched[3 + 2 * i];
      bool alive = true;
      if (client.revents & (POLLIN | POLLHUP | POLLERR)) {
        alive = Pass(pairs[i].client, pairs[i].target);
      }
      if (alive && (target.revents & (POLLIN | POLLHUP | POLLERR))) {
        alive = Pass(pairs[i].target, pairs[i].client);
      }
      if (alive) {
        open.push_back(pairs[i]);
      } else {
        ::close(pairs[i].client);
        ::close(pairs[i].target);
      }
    }
    pairs.swap(open);
    if (watched[1].revents & POLLIN) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client >= 0 && target >= 0 &&
          ::connect(target, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
        pairs.push_back({client, target});
      } else {
        if (client >= 0) ::close(client);
        if (target >= 0) ::close(target);
      }
    }
  }
  for (const Pair& pair : pairs) {
    ::close(pair.client);
    ::close(pair.target);
  }
}

}  // namespace e2e
