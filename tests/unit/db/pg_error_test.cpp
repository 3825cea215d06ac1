/*
 * Checks how error text from libpq is reworded into the library's own messages. ConnectFailure
 * turns it into one message naming the user, the database and each attempt, while SettingsReason
 * picks out errors in the connection settings and splits them into a reason and the underlying
 * text. Both are driven by tables whose inputs imitate libpq, with trailing newlines and
 * tab-indented hints, and whose results must match exactly. The tables meet at their edges: a
 * tried address or an unresolved host is a line for ConnectFailure but no settings failure for
 * SettingsReason.
 */
#include "internals/db/pg_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct FailureCase {
  const char* name;
  std::string libpq_message;
  std::string text;
};

// Must stay in the namespace of FailureCase, where GoogleTest looks it up to label a failing case.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFailure, WritesOneLinePerAddressTried) {
  EXPECT_EQ(db::detail::ConnectFailure("ann", "app", GetParam().libpq_message), GetParam().text);
}

// The leading tab marks this as a continuation of the line before it, not another attempt, and
// none of it reaches the expected text.
constexpr const char* kTcpHint =
    "\tIs the server running on that host and accepting TCP/IP connections?\n";

// A single attempt follows the colon on the same line; with two or more, each starts on a new line
// after a tab. A failed name lookup counts as an attempt, so UnresolvableThenRefused takes the
// longer form. In ServerRefusesThePassword, `FATAL:  28P01: password…` marks a server error: the
// code moves to the end as SQLSTATE and the LOCATION line is dropped. For a socket the full path
// stands in for address and port, with its directory in parentheses.
INSTANTIATE_TEST_SUITE_P(
    LibpqMessages, ConnectFailure,
    ::testing::Values(
        FailureCase{"Refused",
                    "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n" +
                        std::string(kTcpHint),
                    "failed to connect to `user=ann database=app`: 127.0.0.1:1 (127.0.0.1): dial "
                    "error: Connection refused"},
        FailureCase{"EveryAddressOfAName",
                    "connection to server at \"localhost\" (::1), port 5432 failed: Connection "
                    "refused\n" +
                        std::string(kTcpHint) +
                        "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: "
                        "Connection refused\n" +
                        kTcpHint,
                    "failed to connect to `user=ann database=app`:\n\t[::1]:5432 (localhost): dial "
                    "error: Connection refused\n\t127.0.0.1:5432 (localhost): dial error: "
                    "Connection refused"},
        FailureCase{"ServerRefusesThePassword",
                    "connection to server at \"db\" (10.0.0.5), port 5432 failed: FATAL:  28P01: "
                    "password authentication failed for user \"ann\"\nLOCATION:  auth_failed, "
                    "auth.c:335\n",
                    "failed to connect to `user=ann database=app`: 10.0.0.5:5432 (db): server "
                    "error: FATAL: password authentication failed for user \"ann\" (SQLSTATE "
                    "28P01)"},
        FailureCase{"UnixSocket",
                    "connection to server on socket \"/var/run/postgresql/.s.PGSQL.5432\" failed: "
                    "No such file or directory\n\tIs the server running locally and accepting "
                    "connections on that socket?\n",
                    "failed to connect to `user=ann database=app`: "
                    "/var/run/postgresql/.s.PGSQL.5432 (/var/run/postgresql): dial error: No such "
                    "file or directory"},
        FailureCase{"UnresolvableThenRefused",
                    "could not translate host name \"nohost.invalid\" to address: Name or service "
                    "not known\nconnection to server at \"127.0.0.1\", port 1 failed: Connection "
                    "refused\n" +
                        std::string(kTcpHint),
                    "failed to connect to `user=ann database=app`:\n\thostname resolving error: "
                    "could not translate host name \"nohost.invalid\" to address: Name or service "
                    "not known\n\t127.0.0.1:1 (127.0.0.1): dial error: Connection refused"},
        FailureCase{"TimedOut",
                    "connection to server at \"10.1.2.3\", port 5432 failed: timeout expired\n",
                    "failed to connect to `user=ann database=app`: 10.1.2.3:5432 (10.1.2.3): dial "
                    "error: timeout expired"},
        FailureCase{"ServerClosedDuringStartup",
                    "connection to server at \"127.0.0.1\", port 5432 failed: server closed the "
                    "connection unexpectedly\n\tThis probably means the server terminated "
                    "abnormally\n\tbefore or while processing the request.\n",
                    "failed to connect to `user=ann database=app`: 127.0.0.1:5432 (127.0.0.1): "
                    "dial error: server closed the connection unexpectedly"}));

struct ReasonCase {
  const char* name;
  std::string libpq_message;
  // Empty means the message isn't about the settings. That differs from a failure whose reason is
  // an empty string, where the settings are at fault but no specific reason is given.
  std::optional<db::detail::SettingsFailure> failure;
};

void PrintTo(const ReasonCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(SettingsReason, NamesWhatIsWrongWithTheSettings) {
  auto failure = db::detail::SettingsReason(GetParam().libpq_message);
  // ASSERT rather than EXPECT, because the lines below dereference both optionals and must not run
  // when only one holds a value.
  ASSERT_EQ(failure.has_value(), GetParam().failure.has_value());
  // Both are empty here, which is the expected result for AddressTried and HostNotResolved.
  if (!failure) return;
  EXPECT_EQ(failure->reason, GetParam().failure->reason);
  EXPECT_EQ(failure->underlying, GetParam().failure->underlying);
}

// The underlying text is the libpq message without its final newline. Three differently worded
// messages share the reason "invalid port". BadTargetSessionAttrs moves the quoted value into the
// reason and leaves the underlying text empty; with only a lone quote there is no value to take,
// so the reason is empty and the message is kept whole.
INSTANTIATE_TEST_SUITE_P(
    LibpqMessages, SettingsReason,
    ::testing::Values(
        ReasonCase{
            "PortNotANumber", "invalid integer value \"abc\" for connection option \"port\"\n",
            db::detail::SettingsFailure{
                "invalid port", "invalid integer value \"abc\" for connection option \"port\""}},
        ReasonCase{"PortOutOfRange", "invalid port number: \"99999\"\n",
                   db::detail::SettingsFailure{"invalid port", "invalid port number: \"99999\""}},
        ReasonCase{"PortsAndHostsDoNotMatch", "could not match 2 port numbers to 3 hosts\n",
                   db::detail::SettingsFailure{"invalid port",
                                               "could not match 2 port numbers to 3 hosts"}},
        ReasonCase{"MissingService", "definition of service \"x\" not found\n",
                   db::detail::SettingsFailure{"failed to read service",
                                               "definition of service \"x\" not found"}},
        ReasonCase{"BadSslMode", "invalid sslmode value: \"foo\"\n",
                   db::detail::SettingsFailure{"failed to configure TLS",
                                               "invalid sslmode value: \"foo\""}},
        ReasonCase{
            "BadTargetSessionAttrs", "invalid target_session_attrs value: \"primary-ish\"\n",
            db::detail::SettingsFailure{"unknown target_session_attrs value: primary-ish", ""}},
        ReasonCase{"TargetSessionAttrsWithoutValue", "invalid target_session_attrs value: \"\n",
                   db::detail::SettingsFailure{"", "invalid target_session_attrs value: \""}},
        ReasonCase{"OnlyTheFormatToBlame", "invalid gssencmode value: \"x\"\n",
                   db::detail::SettingsFailure{"", "invalid gssencmode value: \"x\""}},
        ReasonCase{"AddressTried",
                   "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n",
                   std::nullopt},
        ReasonCase{"HostNotResolved",
                   "could not translate host name \"x\" to address: Name or service not known\n",
                   std::nullopt}));

}  // namespace
