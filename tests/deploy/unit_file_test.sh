#!/usr/bin/env bash
# deploy/authsvc.service as systemd reads it: `systemd-analyze verify` and `systemd-analyze
# security` on the unit installed in a root directory of the test's own, beside a stand-in for the
# binary (verify checks that ExecStart names an executable) and the example environment file at
# the path the unit reads.
# Usage: unit_file_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR}
unit=$source_dir/deploy/authsvc.service
# The highest overall exposure systemd-analyze security may give the unit (its 0-10 scale).
max_exposure=2.0

work=$(mktemp -d /tmp/authsvc-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

setting() { sed -n "s/^$1=//p" "$2"; }

# Installs `unit_file` in the root as authsvc.service, with what it refers to.
install_unit() {
  local unit_file=$1 exec env_file
  rm -rf "$root"
  mkdir -p "$root/etc/systemd/system"
  cp "$unit_file" "$root/etc/systemd/system/authsvc.service"
  exec=$(setting ExecStart "$unit_file")
  mkdir -p "$root$(dirname "$exec")"
  printf '#!/bin/sh\n' > "$root$exec"
  chmod 755 "$root$exec"
  env_file=$(setting EnvironmentFile "$unit_file")
  mkdir -p "$root$(dirname "$env_file")"
  cp "$source_dir/deploy/authsvc.env.example" "$root$env_file"
}

# systemd-analyze's findings; its status is not 0 when it found anything in the unit.
verify() {
  systemd-analyze verify --man=no --recursive-errors=no --root="$root" authsvc.service 2>&1
}

install_unit "$unit"
if ! findings=$(verify) || [[ -n $findings ]]; then fail "systemd-analyze verify: $findings"; fi

# The commented-out lines for libpq's files under DynamicUser= are valid once enabled.
with_credentials=$work/with-credentials.service
sed -E 's/^#(LoadCredential|Environment)=/\1=/' "$unit" > "$with_credentials"
grep -q '^LoadCredential=pgpass:' "$with_credentials" || fail "no LoadCredential= line for ~/.pgpass"
install_unit "$with_credentials"
if ! findings=$(verify) || [[ -n $findings ]]; then
  fail "systemd-analyze verify with the credentials enabled: $findings"
fi

# The check itself must be able to fail: a misspelt setting and a missing binary are reported.
misspelt=$work/misspelt.service
sed 's/^NoNewPrivileges=/NoNewPrivilege=/' "$unit" > "$misspelt"
install_unit "$misspelt"
findings=$(verify) && fail "a misspelt setting passed verify"
[[ $findings == *"Unknown key 'NoNewPrivilege'"* ]] || fail "no finding for a misspelt key: $findings"
install_unit "$unit"
rm "$root$(setting ExecStart "$unit")"
findings=$(verify) && fail "a missing binary passed verify"
[[ $findings == *"is not executable"* ]] || fail "no finding for a missing binary: $findings"

# The sandbox: systemd-analyze's overall exposure, with its own threshold check (a scale of 0-100
# there) beside our reading of the figure.
install_unit "$unit"
threshold=$(awk -v max="$max_exposure" 'BEGIN { printf "%d", max * 10 }')
security=$(systemd-analyze security --offline=yes --threshold="$threshold" --root="$root" \
  authsvc.service 2>&1) || fail "systemd-analyze security: exposure above $max_exposure"
exposure=$(sed -n 's/.*Overall exposure level for authsvc.service: \([0-9.]*\).*/\1/p' <<< "$security")
[[ -n $exposure ]] || fail "no overall exposure in: $security"
awk -v e="$exposure" -v max="$max_exposure" 'BEGIN { exit !(e <= max) }' ||
  fail "exposure $exposure is above $max_exposure"
# ... and a unit without the sandbox fails that threshold.
unsandboxed=$work/unsandboxed.service
sed -E '/^(DynamicUser|NoNewPrivileges|CapabilityBoundingSet|Protect[A-Za-z]*|Private[A-Za-z]*|Restrict[A-Za-z]*|SystemCall[A-Za-z]*|MemoryDenyWriteExecute|LockPersonality)=/d' \
  "$unit" > "$unsandboxed"
install_unit "$unsandboxed"
systemd-analyze security --offline=yes --threshold="$threshold" --root="$root" authsvc.service \
  >/dev/null 2>&1 && fail "a unit without its sandbox passed the exposure threshold"

# What the service relies on from systemd, setting by setting.
expect() {
  local name=$1 want=$2 got
  got=$(setting "$name" "$unit")
  [[ $got == "$want" ]] || fail "$name=$got, expected $name=$want"
}
expect Type notify                 # READY=1 once the listener is open, STOPPING=1 at the drain
expect NotifyAccess main
expect StartLimitIntervalSec 0     # a database that is away at boot never makes systemd give up
expect Restart on-failure          # this includes the watchdog ending a stuck process
expect LimitCORE 0                 # no core file of a process holding the key
watchdog=$(setting WatchdogSec "$unit")
[[ $watchdog =~ ^([0-9]+)s$ ]] && ((BASH_REMATCH[1] >= 4)) ||
  fail "WatchdogSec=$watchdog: expected a few seconds at least"
grep -q '^RestrictAddressFamilies=.*AF_UNIX' "$unit" || fail "the notify socket needs AF_UNIX"

# systemd waits longer than the service's own 10 s drain before it kills.
stop_timeout=$(setting TimeoutStopSec "$unit")
[[ $stop_timeout =~ ^([0-9]+)s$ ]] && ((BASH_REMATCH[1] > 10)) ||
  fail "TimeoutStopSec=$stop_timeout is not above the 10 s drain"

# The example environment file sets each of the service's variables, in a form systemd reads; the
# signing key is not one of them (the unit hands in the key file as a credential), and no example
# holds a key at all.
for name in DATABASE_URL APP_ENV HASH_QUEUE_LIMIT; do
  grep -Eq "^$name=[^ ]" "$source_dir/deploy/authsvc.env.example" || fail "the example sets no $name"
done
grep -Eq '^JWT_KEY(_FILE)?=.' "$source_dir/deploy/authsvc.env.example" &&
  fail "the example environment file sets a signing key"
[[ $(setting LoadCredential "$unit" | grep '^jwt-key:') == "jwt-key:/etc/authsvc/jwt.key" ]] ||
  fail "the unit hands in no signing key as the credential jwt-key"

if ((failures > 0)); then exit 1; fi
echo "deploy/authsvc.service: verified; overall exposure $exposure (at most $max_exposure)"
