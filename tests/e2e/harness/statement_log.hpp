#pragma once

#include <string>
#include <string_view>

namespace e2e {

// The service's statement log (its standard output) with the variable parts of every record, the
// date and the elapsed time, written as <date> and <ms>.
std::string ComparableLog(const std::string& out);

// An error record of a statement that the auth handlers ran, comparable with ComparableLog():
// `call` is the text that marks the calling line in internals/auth/handler.cpp, `sql` the shown
// SQL.
std::string HandlerErrorRecord(std::string_view call, std::string_view error, std::string_view sql);

}  // namespace e2e
