#include "internals/db/cancel.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

namespace db::detail {
namespace {

std::atomic<int> under_way{0};

}  // namespace

void StartDetached(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

void RequestCancel(PGconn* conn, const ThreadStarter& start) {
  if (under_way.fetch_add(1, std::memory_order_relaxed) >= kCancelsAtOnce) {
    under_way.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // From here the slot belongs to `request`: it is given back, with libpq's cancel object, when
  // the last holder lets go, whether the thread ran or could not be started.
  std::shared_ptr<PGcancel> request(PQgetCancel(conn), [](PGcancel* cancel) {
    if (cancel != nullptr) PQfreeCancel(cancel);
    under_way.fetch_sub(1, std::memory_order_relaxed);
  });
  if (request == nullptr) return;
  try {
    start([request] {
      char error[256];
      PQcancel(request.get(), error, sizeof error);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the connection is closed anyway, which ends the statement's session
    // once the server notices.
  }
}

int CancelsUnderWay() {
  return under_way.load(std::memory_order_relaxed);
}

}  // namespace db::detail
