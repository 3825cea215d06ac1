#pragma once

// Giving memory back to the system after clients made buffers grow: without it the allocator keeps
// what an attack of large unfinished heads made it take, long after those clients are gone.

#include <cstddef>

namespace http {

// Buffers freed by one server's connections since it last gave memory back; touched by one
// coroutine only.
class ReleasedMemory {
 public:
  // Adds `bytes` freed, and hands free memory back to the system once enough has been freed
  // since the last time; cheap otherwise. Called now and then.
  void Add(std::size_t bytes);

 private:
  std::size_t bytes_ = 0;
};

}  // namespace http
