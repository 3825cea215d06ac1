/*
 * Holds the process-wide thread pool behind one pointer, which StartDatabaseThreads must fill
 * before DatabaseThreads dereferences it.
 */
#include "internals/db/offload.hpp"

#include <memory>

namespace db {
namespace {

std::unique_ptr<boost::asio::thread_pool> threads;

}  // namespace

void StartDatabaseThreads(unsigned count) {
  threads = std::make_unique<boost::asio::thread_pool>(count);
}

namespace detail {

boost::asio::thread_pool& DatabaseThreads() {
  return *threads;
}

}  // namespace detail
}  // namespace db
