#!/usr/bin/env bash
# The install rules that `make install` and the package's dh_auto_install both run (cmake
# --install), staged under DESTDIR: the list of files and their modes, the unit pointed at this
# prefix's binary, environment file and signing key, the manifest that lists them, the signing key
# made for this installation (not in the manifest), the manual page with this installation's paths,
# and an operator's edited environment file and the key kept by a second install. (The package's
# build turns the key off: its postinst makes one on the machine instead; tests/package checks
# that.)
# Usage: install_rules_test.sh SOURCE_DIR BUILD_DIR PREFIX SYSCONFDIR UNITDIR (absolute paths)
set -euo pipefail
usage="usage: $0 SOURCE_DIR BUILD_DIR PREFIX SYSCONFDIR UNITDIR"
source_dir=${1:?$usage} build_dir=${2:?$usage} prefix=${3:?$usage}
sysconfdir=${4:?$usage} unitdir=${5:?$usage}

work=$(mktemp -d /tmp/authsvc-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

install_into_root() {
  DESTDIR=$root cmake --install "$build_dir" > "$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; exit 1; }
}
install_into_root

# Every file, with its mode.
doc=$prefix/share/doc/authsvc
expected=$(sort <<EOF_LIST
$prefix/sbin/authsvc 755
$unitdir/authsvc.service 644
$sysconfdir/authsvc/authsvc.env 600
$sysconfdir/authsvc/jwt.key 600
$prefix/share/man/man8/authsvc.8 644
$doc/README.md 644
$doc/CHANGELOG.md 644
$doc/docs/benchmarks.md 644
$doc/docs/design.md 644
$doc/docs/kubernetes.md 644
$doc/docs/operations.md 644
$doc/docs/patroni.md 644
$doc/docs/testing.md 644
$doc/examples/alerts.yml 644
$doc/examples/haproxy.cfg 644
$doc/examples/pgbouncer.ini 644
$doc/examples/prometheus.yml 644
$doc/examples/userlist.txt 644
EOF_LIST
)
actual=$(cd "$root" && find . ! -type d -printf '/%P %m\n' | sort)
[[ $actual == "$expected" ]] ||
  fail "installed files differ from the expected list: $(diff <(echo "$expected") <(echo "$actual"))"

# The manifest names the same files (for uninstalling by it).
manifest=$(sed "s|^$root||" "$build_dir/install_manifest.txt" | sort)
[[ $manifest == "$(cut -d' ' -f1 <<< "$expected" | grep -v '/jwt\.key$' | sort)" ]] ||
  fail "install_manifest.txt differs: $manifest"

# The unit is deploy/'s but for the three paths of this installation.
unit=$root$unitdir/authsvc.service
grep -qx "ExecStart=$prefix/sbin/authsvc" "$unit" || fail "ExecStart= is not $prefix/sbin/authsvc"
grep -qx "EnvironmentFile=$sysconfdir/authsvc/authsvc.env" "$unit" ||
  fail "EnvironmentFile= is not $sysconfdir/authsvc/authsvc.env"
grep -qx "LoadCredential=jwt-key:$sysconfdir/authsvc/jwt.key" "$unit" ||
  fail "LoadCredential=jwt-key: is not $sysconfdir/authsvc/jwt.key"
other_lines() { grep -Ev '^(ExecStart|EnvironmentFile|LoadCredential=jwt-key:)' "$1"; }
diff <(other_lines "$source_dir/deploy/authsvc.service") <(other_lines "$unit") >/dev/null ||
  fail "the installed unit differs from deploy/authsvc.service beyond its three paths"

# A key of this installation's own: 32 random bytes in base64.
key_file=$root$sysconfdir/authsvc/jwt.key
[[ $(base64 -d "$key_file" | wc -c) == 32 ]] || fail "jwt.key holds no 32 bytes in base64"
key=$(cat "$key_file")

env_file=$root$sysconfdir/authsvc/authsvc.env
cmp -s "$source_dir/deploy/authsvc.env.example" "$env_file" ||
  fail "the environment file is not deploy/authsvc.env.example"
"$(dirname "$0")/manual_page_check.sh" "$root$prefix/share/man/man8/authsvc.8" "$sysconfdir" \
  "$unitdir/authsvc.service" "$doc/examples" || fail "the manual page (above)"
"$root$prefix/sbin/authsvc" --version | grep -q '^authsvc [0-9]' ||
  fail "the installed binary does not run"

# An operator's settings survive a second install.
echo "JWT_KEY=an-operator-key" >> "$env_file"
install_into_root
grep -qx "JWT_KEY=an-operator-key" "$env_file" || fail "a second install replaced the edited file"
[[ $(stat -c %a "$env_file") == 600 ]] || fail "a second install changed the file's mode"
[[ $(cat "$key_file") == "$key" ]] || fail "a second install made a new key"

((failures == 0)) || exit 1
echo "install rules: $(wc -l <<< "$expected") files under $prefix and $sysconfdir"
