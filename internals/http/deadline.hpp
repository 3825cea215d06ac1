#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace http {

// A time limit on a socket's pending operations: when it passes, they are cancelled and
// expired() tells why they ended.
template <class Socket>
class Deadline {
 public:
  explicit Deadline(Socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

  // Starts the limit, or moves it when it runs already.
  void Arm(std::chrono::steady_clock::duration limit) {
    expired_ = false;
    timer_.expires_after(limit);
    timer_.async_wait([this, armed = ++armed_](const boost::system::error_code& error) {
      // Cancelled: `this` may be gone already. A completion queued just before the limit was
      // moved or disarmed belongs to an earlier arming and is ignored.
      if (error || armed != armed_) return;
      expired_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  }
  // The owner runs at least one more asynchronous operation on the same executor before it
  // destroys the deadline, so that a completion already queued has run by then.
  void Disarm() {
    ++armed_;
    timer_.cancel();
  }
  bool expired() const { return expired_; }

 private:
  Socket& socket_;
  boost::asio::steady_timer timer_;
  bool expired_ = false;
  unsigned armed_ = 0;
};

}  // namespace http
