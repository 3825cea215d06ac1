#!/usr/bin/env bash
# lintian on the built package: any error fails the test; every tag is printed for the record.
# Usage: lintian_test.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR VERSION}
version=${2:?usage: $0 SOURCE_DIR VERSION}
deb=$("$(dirname "$0")/package_path.sh" "$source_dir" "$version")

status=0
output=$(lintian --display-info --pedantic --show-overrides --fail-on error "$deb" 2>&1) || status=$?
echo "${output:-lintian: no tags}"
if grep -q '^E: ' <<< "$output"; then status=1; fi
exit $status
