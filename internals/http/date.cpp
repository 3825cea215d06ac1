/*
 * Formats a time as HTTP date text from fixed English names and UTC fields, so neither the process
 * locale nor its time zone changes the result.
 */
#include "internals/http/date.hpp"

#include <cstdio>

namespace http {

std::string FormatDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 94 and 10 print as Nov 1994.
  int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                        utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace http
