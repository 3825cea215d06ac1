#!/usr/bin/env bash
# lintian on the built package and its debug symbols, at every level (--pedantic, --display-info,
# overrides shown, with their explanations): any tag but those expected below fails the test, and
# the whole output is printed for the record.
# Usage: lintian_test.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR VERSION}
version=${2:?usage: $0 SOURCE_DIR VERSION}
here=$(dirname "$0")
deb=$("$here/package_path.sh" "$source_dir" "$version")
dbgsym=$("$here/package_path.sh" "$source_dir" "$version" authsvc-dbgsym)

# The tags expected, each for a reason:
# - package-supports-alternative-init-but-no-init.d-script (information): the service is a
#   systemd unit of Type=notify with a watchdog, credentials and a sandbox, none of which a
#   System V init script could give it; the package supports systemd alone, on purpose.
# - non-standard-file-perm of the environment file, overridden in debian/authsvc.lintian-overrides
#   (the reason is there): shown as O:, since --show-overrides lists overrides as well.
expected=(
  '^I: authsvc: package-supports-alternative-init-but-no-init\.d-script \[lib/systemd/system/'
  '^O: authsvc: non-standard-file-perm 0600 != 0644 \[etc/authsvc/authsvc\.env\]$'
)

status=0
output=$(lintian --pedantic --info --display-info --show-overrides "$deb" "$dbgsym" 2>&1) ||
  status=$?
echo "${output:-lintian: no tags}"
# Tags are the lines "X: package: tag ..."; the explanations (N:) are not.
unexpected=$(grep -E '^[A-Z]: ' <<< "$output" | grep -v '^N: ' |
             grep -Ev "$(IFS='|'; echo "${expected[*]}")" || true)
if [[ -n $unexpected ]]; then
  echo "FAIL: unexpected lintian tags:" >&2
  echo "$unexpected" >&2
  status=1
fi
exit $status
