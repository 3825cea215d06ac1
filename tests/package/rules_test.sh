#!/usr/bin/env bash
# debian/rules under the build options and profiles that decide whether the unit tests are built
# and run in the package build: what configure, build and test would do (make -n), case by case.
# Usage: rules_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# DEB_BUILD_OPTIONS | DEB_BUILD_PROFILES | the unit tests (off, or run with ctest -jN)
cases=(
  "||-j1"
  "parallel=3||-j3"
  "nocheck||off"
  "parallel=2 nocheck terse||off"
  "|nocheck|off"
  "|noudeb nocheck|off"
)
for case in "${cases[@]}"; do
  IFS='|' read -r options profiles expected <<< "$case"
  what="DEB_BUILD_OPTIONS=\"$options\" DEB_BUILD_PROFILES=\"$profiles\""
  recipes() {
    (cd "$source_dir" && env -u DEB_BUILD_OPTIONS -u DEB_BUILD_PROFILES \
      ${options:+DEB_BUILD_OPTIONS="$options"} ${profiles:+DEB_BUILD_PROFILES="$profiles"} \
      make -s -n -f debian/rules "$1")
  }
  configure=$(recipes override_dh_auto_configure)
  build=$(recipes override_dh_auto_build)
  test=$(recipes override_dh_auto_test)
  if [[ $expected == off ]]; then
    [[ $configure == *"-DAUTHSVC_TESTS=OFF"* ]] || fail "$what: tests configured: $configure"
    [[ $build == *"dh_auto_build -- authsvc manpage" ]] || fail "$what: builds: $build"
    [[ $test != *ctest* ]] || fail "$what: runs tests: $test"
  else
    [[ $configure == *"-DAUTHSVC_TESTS=ON"* ]] || fail "$what: tests not configured: $configure"
    [[ $build == *"authsvc manpage \$(ctest "*" -N "* ]] || fail "$what: builds: $build"
    # The programs built are those that run: one selection for both.
    selection=$(grep -o "ctest .* -E '[^']*'" <<< "$build")
    [[ $test == "$selection --no-tests=error --output-on-failure $expected" ]] ||
      fail "$what: runs \"$test\", expected the tests built with $expected"
    [[ $selection == *"-R '^unit\\.'"*"-E '^unit\\.db_integration_test\$'" ]] ||
      fail "$what: selects other tests than the unit tests without a database: $selection"
  fi
done

((failures == 0)) || exit 1
echo "debian/rules: ${#cases[@]} cases of build options and profiles"
