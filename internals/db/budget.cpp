/*
 * Words the message for work given up; a departed client is named even when the deadline has
 * passed too.
 */
#include "internals/db/budget.hpp"

#include "internals/text/text.hpp"

namespace db {

std::string Budget::Reason() const {
  if (ClientGone()) return "database: the client left; the statement was not completed";
  return "database: no answer within DATABASE_TIMEOUT (" + text::DurationText(timeout) +
         "); the statement was given up";
}

}  // namespace db
