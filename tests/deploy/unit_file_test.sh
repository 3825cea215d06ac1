#!/usr/bin/env bash
# deploy/authsvc.service as systemd reads it: `systemd-analyze verify` on the unit installed in a
# root directory of the test's own, beside a stand-in for the binary (verify checks that ExecStart
# names an executable) and the example environment file at the path the unit reads.
# Usage: unit_file_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR}
unit=$source_dir/deploy/authsvc.service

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

# systemd waits longer than the service's own 10 s drain before it kills.
stop_timeout=$(setting TimeoutStopSec "$unit")
[[ $stop_timeout =~ ^([0-9]+)s$ ]] && ((BASH_REMATCH[1] > 10)) ||
  fail "TimeoutStopSec=$stop_timeout is not above the 10 s drain"

# The example environment file sets each of the service's variables, in a form systemd reads.
for name in JWT_KEY DATABASE_URL APP_ENV HASH_QUEUE_LIMIT; do
  grep -Eq "^$name=[^ ]" "$source_dir/deploy/authsvc.env.example" || fail "the example sets no $name"
done

systemd-analyze security --offline=yes --root="$root" authsvc.service 2>/dev/null | tail -n 1 || true
if ((failures > 0)); then exit 1; fi
echo "deploy/authsvc.service: verified"
