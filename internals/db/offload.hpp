#pragma once

// The threads that run the data layer's calls for request handlers. There is a fixed number of
// them, so however many requests wait, the statements of a burst never hold more database
// connections at once than there are threads.

#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "internals/async/offload.hpp"

namespace db {

namespace detail {
boost::asio::thread_pool& DatabaseThreads();
}  // namespace detail

// Starts the threads; called once at start-up, before any request.
void StartDatabaseThreads(unsigned count);

// Runs `work` (calls on DB) on a database thread, from a coroutine that resumes with its result
// on its own executor.
template <class Work>
auto Offload(Work work) {
  return async::RunOn(detail::DatabaseThreads(), std::move(work));
}

}  // namespace db
