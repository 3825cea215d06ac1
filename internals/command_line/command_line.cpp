/*
 * Answers the two options that only inform and leaves everything else to the service. The
 * arguments are first reduced to one of three requests; help and version are written to standard
 * output and give exit status 0, while a request to serve gives no status, which tells the caller
 * to go on starting.
 */
#include "internals/command_line/command_line.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "internals/version/version.hpp"

namespace command_line {
namespace {

// Ends with its own line feed because Write adds none and kHelp follows directly.
constexpr std::string_view kUsage = "Usage: authsvc [OPTION]\n";

// Laid out for help2man: a description paragraph, then sections whose headings end with a colon
// and whose entries are indented, the text two blanks or more after the name.
constexpr std::string_view kHelp =
    R"(Serve account registration and login over HTTP on port 8080, keeping accounts in
PostgreSQL (passwords as bcrypt hashes) and handing out access tokens (HS256 JSON
Web Tokens) in the cookie "token".

Without an option the service reads its settings from the environment and from an
optional file .env in the working directory, creates or aligns the table "users",
and serves until SIGTERM or SIGINT, after which it drains for at most 10 s.

Options:
  -h, --help               print this help and exit
  -V, --version            print the version and the git revision of the build,
                           and exit

Any other arguments are ignored: the service starts as it does without them.

Environment:
  JWT_KEY                  the key that signs access tokens, byte for byte; read
                           before .env, so it cannot come from there; unset or
                           empty: the key file, if any (below), else none, and
                           every registration and login answers 500. The
                           example text of version 1.0.0's environment file is
                           no key
  JWT_KEY_FILE             a file whose bytes (less a final line feed) are the
                           key, when JWT_KEY gives none; read before .env too.
                           Unset: the credential jwt-key (below), if there is
                           one. A file that cannot be read stops the start
  CREDENTIALS_DIRECTORY    set by systemd for LoadCredential=: its file jwt-key,
                           if there is one, is the key file when neither JWT_KEY
                           nor JWT_KEY_FILE is set; read before .env too
  DATABASE_URL             the PostgreSQL connection string: a URI
                           (postgres://user@host:5432/db?sslmode=verify-full) or
                           keyword/value pairs (host=db dbname=auth); behind a
                           transaction pooler add default_query_exec_mode=exec;
                           empty or unset: libpq's variables and defaults
  PG*                      libpq's own variables (PGHOST, PGPORT, PGUSER,
                           PGPASSWORD, PGPASSFILE, PGDATABASE, PGSSLMODE,
                           PGSSLROOTCERT, PGCONNECT_TIMEOUT, PGOPTIONS, ...) for
                           whatever DATABASE_URL leaves open
  APP_ENV                  "production" (exactly) makes the token cookie
                           HttpOnly; SameSite=Strict; anything else: SameSite=Lax
  HASH_QUEUE_LIMIT         default 5s: while the hashing already waiting would
                           take longer, registrations and logins are answered
                           503 "server busy" with Retry-After: 1
  DATABASE_TIMEOUT         default 10s: bounds a request's database work, from
                           joining the queue to the statement's answer
  REQUEST_HEAD_TIMEOUT     default 20s: a request head must be complete this long
                           after its first byte (else 408)
  REQUEST_BODY_TIMEOUT     default 20s: the longest pause between two reads of a
                           request body
  REPLY_STALL_TIMEOUT      default 20s: the longest a reply may wait for its
                           client to read more of it; past it the connection is
                           reset
  UNFINISHED_HEADS_BUDGET  default 64MiB: bytes all connections together may hold
                           in unfinished request heads; past it the largest close
  METRICS_ADDR             unset by default: host:port (or :port) where GET
                           /metrics (Prometheus text format) and GET /ready are
                           served
  NOTIFY_SOCKET            set by systemd for Type=notify: the service reports
                           there that it serves (READY=1) and that it drains
                           (STOPPING=1)
  WATCHDOG_USEC            set by systemd for WatchdogSec= (with WATCHDOG_PID):
                           the service sends keep-alives (WATCHDOG=1) while all
                           its event loops turn, four times per period

Durations are written like 500ms, 5s or 1m, sizes like 65536, 512KiB or 64MiB; a
value that cannot be read stops the start.
)";

// kServe also stands for arguments that mean nothing here, so there is no error case.
enum class Request { kHelp, kVersion, kServe };

// An option counts only as the sole argument: `--help` gives kHelp, but `--help --version` gives
// kServe, as does an empty list.
Request Read(std::span<const char* const> arguments) {
  // This test also protects the access to arguments[0] below, which an empty span does not have.
  if (arguments.size() != 1) return Request::kServe;
  // The view makes == compare characters; between two char pointers it would compare addresses.
  // The argument must be a zero-terminated string, not null.
  const std::string_view argument = arguments[0];
  // The whole text must match, case included: `-v` or `--help=all` falls through to kServe.
  if (argument == "--help" || argument == "-h") return Request::kHelp;
  if (argument == "--version" || argument == "-V") return Request::kVersion;
  return Request::kServe;
}

// Writes by length, since a string_view need not end in a zero byte, and adds no line feed.
void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

// A returned value means the process should end with it, and that value is 0, so the caller must
// test whether there is one, not whether it is non-zero. The program name must be left out: with
// it, `authsvc --help` would count as two arguments and start the service.
std::optional<int> Answer(std::span<const char* const> arguments) {
  // Each enumerator is named and there is no default, so a compiler that warns of unhandled
  // enumerators points here when one is added.
  switch (Read(arguments)) {
    case Request::kHelp:
      Write(stdout, kUsage);
      Write(stdout, kHelp);
      // The text may still be in stdout's buffer at this point; a normal exit flushes it.
      return 0;
    case Request::kVersion:
      // The joined text is a temporary that lives until Write returns, so the view of it stays
      // valid during the call.
      Write(stdout, "authsvc " + std::string(version::Number()) + " (revision " +
                        std::string(version::Revision()) + ")\n");
      return 0;
    case Request::kServe:
      // Leaves only the switch; the empty result below then says that nothing was answered.
      break;
  }
  return std::nullopt;
}

}  // namespace command_line
