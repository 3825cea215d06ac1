#!/usr/bin/env bash
# Prints debian/changelog made from CHANGELOG.md, the one place versions are written: an entry for
# each "## [X.Y.Z] - YYYY-MM-DD" heading, newest first, signed by debian/control's maintainer.
set -euo pipefail
cd "$(dirname "$0")/.."

maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
heading='^## \[([0-9]+\.[0-9]+\.[0-9]+)\] - ([0-9]{4}-[0-9]{2}-[0-9]{2})$'

count=0
while IFS= read -r line; do
  if [[ ! $line =~ $heading ]]; then
    echo "CHANGELOG.md: the heading \"$line\" is not \"## [X.Y.Z] - YYYY-MM-DD\"" >&2
    exit 1
  fi
  version=${BASH_REMATCH[1]}
  date=$(LC_ALL=C date -u -R -d "${BASH_REMATCH[2]} 00:00 UTC")
  ((count++ == 0)) || echo
  printf 'authsvc (%s) bookworm; urgency=medium\n\n' "$version"
  printf '  * Version %s: what changed is in CHANGELOG.md beside this file.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$date"
done < <(grep '^## ' CHANGELOG.md)

if ((count == 0)); then
  echo "CHANGELOG.md has no version heading" >&2
  exit 1
fi
