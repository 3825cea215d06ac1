#pragma once

// A statement for the simple protocol: its text with each argument written in as an SQL literal.

#include <libpq-fe.h>

#include <span>
#include <string>
#include <string_view>

#include "internals/db/arg.hpp"
#include "internals/errors/error.hpp"

namespace db::detail {

// `sql` with every $n replaced by args[n-1]: integers in decimal, texts quoted by libpq's
// PQescapeLiteral for `conn` (its encoding and string settings). Fails for a text that holds a zero
// byte, which no literal can carry, and for a $n without an argument.
errors::Result<std::string> InlineArguments(PGconn* conn, std::string_view sql,
                                            std::span<const Arg> args);

}  // namespace db::detail
