#pragma once

// Recognising the errors a schema change gets when another process changes the same table at the
// same moment, as replicas started together do: the loser of a race to create the table or add a
// column, or to drop a constraint the other already dropped.

#include "internals/errors/error.hpp"

namespace db::detail {

// True when `error` comes from a change another session made concurrently, so that checking the
// table again and redoing what is still missing will succeed.
bool CollidedWithConcurrentChange(const errors::Error& error);

}  // namespace db::detail
