#include "internals/http/worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace http {

WorkerPool::WorkerPool(unsigned threads, int nice) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, nice] {
      // Per thread on Linux; failing to lower the priority is harmless.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
      pool_.attach();
    });
  }
}

WorkerPool::~WorkerPool() {
  Stop();
}

void WorkerPool::Stop() {
  pool_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace http
