#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// A listener on 127.0.0.1 that never says a word: the system completes the handshakes and queues
// the connections, and nobody answers them. As a database it keeps a client waiting in its
// start-up for as long as the client waits.
class MuteServer {
 public:
  MuteServer();
  ~MuteServer();
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;

  std::uint16_t port() const { return port_; }
  // A database URL that reaches it, with `query` appended ("?connect_timeout=1", say).
  std::string Url(const std::string& query = "") const;
  // Whether a client has connected since the last call. Its connection is taken off the queue and
  // stays open, unanswered, until the server goes.
  bool Connected();

 private:
  int fd_ = -1;
  std::vector<int> accepted_;
  std::uint16_t port_ = 0;
};

// Whether a connection to 127.0.0.1:`port` is refused, i.e. nothing listens there.
bool ConnectionRefused(int port);

}  // namespace e2e
