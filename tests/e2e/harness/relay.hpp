#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A TCP relay on an address of this host (127.0.0.1 unless told) in front of another port there,
// which a test can freeze: it then takes connections and bytes and passes nothing on, in either
// direction, like a host that has stopped answering while the network still stands. Thawed, it
// passes everything held back.
class Relay {
 public:
  explicit Relay(std::uint16_t target_port, const std::string& host = "127.0.0.1");
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  void Run();

  sockaddr_in target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends Run()
  std::atomic<bool> frozen_ = false;
  std::thread thread_;
};

}  // namespace e2e
