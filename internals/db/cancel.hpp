#pragma once

// Asking the server to stop a statement that was given up. The request travels on a connection of
// its own, which hangs as long as the server's host does not answer, so it runs on a thread of its
// own and only a few are under way at once; whoever gave the statement up never waits for it.

#include <libpq-fe.h>

#include <functional>

namespace db::detail {

inline constexpr int kCancelsAtOnce = 8;

// Runs `work` on a thread of its own; throws std::system_error when no thread can be started.
using ThreadStarter = std::function<void(std::function<void()> work)>;
void StartDetached(std::function<void()> work);

// Asks the server to cancel what `conn` runs now. Skipped when kCancelsAtOnce requests are under
// way already, or no thread can be started; `conn` may be closed meanwhile.
void RequestCancel(PGconn* conn, const ThreadStarter& start = StartDetached);

// Cancel requests under way now.
int CancelsUnderWay();

}  // namespace db::detail
