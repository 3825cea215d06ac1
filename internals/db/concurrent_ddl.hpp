#pragma once

// Recognising the errors a schema change gets when another process changes the same table at the
// same moment, as replicas started together do: the loser of a race to create the table or add a
// column, or to drop a constraint the other already dropped.

#include <optional>
#include <string_view>

#include "internals/errors/error.hpp"

namespace db::detail {

// The SQLSTATE at the end of a server error's text ("... (SQLSTATE 42P07)"), if there is one.
std::optional<std::string_view> SqlState(const errors::Error& error);

// True when `error` comes from a change another session made concurrently, so that checking the
// table again and redoing what is still missing will succeed.
bool CollidedWithConcurrentChange(const errors::Error& error);

}  // namespace db::detail
