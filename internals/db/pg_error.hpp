#pragma once

// Turning libpq's failures into the error texts that callers see.

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>

namespace db::detail {

// "SEVERITY: message (SQLSTATE code)".
std::string ServerError(const PGresult* result);
// The SQLSTATE the server sent with its error; "" when the result holds none.
std::string SqlState(const PGresult* result);
// The text of a failed statement: the server's error when it sent one, else libpq's own message.
std::string StatementError(const PGconn* conn, const PGresult* result);
// True when the server ended the session with its error (FATAL or PANIC).
bool EndsSession(const PGresult* result);

// When libpq failed before trying any address, the settings themselves are wrong.
struct SettingsFailure {
  std::string reason;      // "" when only the format of the string can be blamed
  std::string underlying;  // libpq's message, "" when the reason says it all
};
// The settings failure that libpq's message reports; nothing when libpq tried addresses.
std::optional<SettingsFailure> SettingsReason(std::string_view libpq_message);

// "failed to connect to `user=… database=…`:" and the cause: one line per address tried, each as
// "address (host): dial error: …" or "address (host): server error: …".
std::string ConnectFailure(std::string_view user, std::string_view database,
                           std::string_view libpq_message);

}  // namespace db::detail
