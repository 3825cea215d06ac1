#pragma once

#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace http {

// The threads that run blocking handlers (password hashing, database calls). They run at a lower
// scheduling priority than the I/O threads, so quick replies keep their latency while hashing
// keeps every core busy.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, int nice);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  boost::asio::thread_pool& pool() { return pool_; }
  // Lets the running handlers finish, drops the queued ones and joins the threads.
  void Stop();

 private:
  boost::asio::thread_pool pool_{0};
  std::vector<std::thread> threads_;
};

}  // namespace http
