#!/usr/bin/env bash
# The built package, with its debug symbols, installed, run and purged on a throwaway copy of this
# machine (isolated_root.sh running installed_test.sh), against a PostgreSQL of the test's own
# reached through its Unix socket. Afterwards only dpkg's records and caches may differ in that
# copy, and the paths the packages hold are as they were on this machine itself.
# Usage: package_install_test.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR VERSION}
version=${2:?usage: $0 SOURCE_DIR VERSION}
here=$(cd "$(dirname "$0")" && pwd)
deb=$("$here/package_path.sh" "$source_dir" "$version")
dbgsym=$("$here/package_path.sh" "$source_dir" "$version" authsvc-dbgsym)

if [[ $(id -u) -ne 0 ]]; then echo "SKIP: needs root"; exit 77; fi
if ! unshare --mount --pid --fork --net true 2>/dev/null; then
  echo "SKIP: no mount, PID and network namespaces here"; exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d /tmp/authsvc-package.XXXXXX)
trap '"$source_dir/scripts/pg.sh" stop "$work/pg"; rm -rf "$work"' EXIT
chmod 0755 "$work"  # the cluster runs as postgres below it

# The packages' own paths on this machine (the debug symbols' file is named by the build id), with
# the unit's enabling link and dpkg's records.
mapfile -t paths < <(for package in "$deb" "$dbgsym"; do
                       dpkg-deb --fsys-tarfile "$package" | tar -t
                     done | sed 's|^\./|/|; s|/$||' | grep -E 'authsvc|\.debug$')
paths+=(/etc/systemd/system/multi-user.target.wants/authsvc.service)
machine_state() {
  local path
  for path in "${paths[@]}"; do
    stat -c '%n %F %s %a %Y' "$path" 2>/dev/null || echo "$path absent"
  done
  ls /var/lib/dpkg/info/authsvc.* /var/lib/dpkg/info/authsvc-dbgsym.* 2>/dev/null || true
  for package in authsvc authsvc-dbgsym; do
    dpkg-query -W -f='${db:Status-Abbrev}\n' "$package" 2>/dev/null ||
      echo "$package unknown to dpkg"
  done
}
before=$(machine_state)

"$source_dir/scripts/pg.sh" start "$work/pg" >/dev/null
cp "$deb" "$dbgsym" "$here/installed_test.sh" "$here/manual_page_check.sh" "$work/"
"$here/isolated_root.sh" "$work/changes" --bind "$work" -- \
  /bin/bash "$work/installed_test.sh" "$work/$(basename "$deb")" "$work/$(basename "$dbgsym")" \
  "$version" "$work/pg" "$(cat "$work/pg/port")" || fail "in the throwaway root (above)"

# After the purge, what stays changed in the throwaway root is dpkg's own: its database and log,
# and the manual page index its trigger rebuilt.
left=$(grep -Ev ' (var/lib/dpkg/|var/log/dpkg\.log$|var/cache/man/)' "$work/changes" || true)
[[ -z $left ]] || fail "left behind in the root after purging: $left"
grep -q ' var/lib/dpkg/status$' "$work/changes" || fail "the copy's dpkg database never changed"

after=$(machine_state)
[[ $before == "$after" ]] || fail "this machine changed: $(diff <(echo "$before") <(echo "$after"))"

((failures == 0)) || exit 1
echo "$(basename "$deb"): installed with its debug symbols, served, reinstalled, upgraded from" \
  "1.0.0 and purged in a throwaway root"
