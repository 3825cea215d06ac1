#pragma once

#include <ctime>
#include <string>

namespace http {

// The HTTP date of `when` in IMF-fixdate form, always GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatDate(std::time_t when);

}  // namespace http
