#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

namespace http {

// A connection as the event loop serving it sees it.
class LoopMember : public boost::intrusive::list_base_hook<
                       boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  // Asks the connection to end if it is waiting for a request (the server is shutting down).
  virtual void StopIfIdle() = 0;

 protected:
  ~LoopMember() = default;
};

// One event loop of the server and the connections it serves. Only the loop's own thread touches
// `connections`, so opening and closing a connection takes no lock.
struct Loop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running =
      boost::asio::make_work_guard(io);
  boost::intrusive::list<LoopMember, boost::intrusive::constant_time_size<false>> connections;
};

}  // namespace http
