#!/usr/bin/env bash
# deploy/alerts.yml as Prometheus reads it: `promtool check rules`, then `promtool test rules` on
# tests/deploy/alerts_test.yml (each alert fires where it should and nowhere else); and the tests
# must catch a rule that no longer fires.
# Usage: alerts_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR}
rules=$source_dir/deploy/alerts.yml
tests=$source_dir/tests/deploy/alerts_test.yml

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

promtool check rules "$rules" || fail "promtool check rules $rules"
promtool test rules "$tests" || fail "promtool test rules $tests"

# The same tests against rules whose shedding alert waits for a rate no replica reaches.
work=$(mktemp -d /tmp/authsvc-alerts.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/deploy" "$work/tests/deploy"
sed 's/reason="busy"}\[5m\])) > 0$/reason="busy"}[5m])) > 1000/' "$rules" > "$work/deploy/alerts.yml"
cmp -s "$rules" "$work/deploy/alerts.yml" && fail "the shedding rule's threshold was not found"
cp "$tests" "$work/tests/deploy/"
promtool test rules "$work/tests/deploy/alerts_test.yml" >/dev/null 2>&1 &&
  fail "the rule tests passed with a shedding alert that cannot fire"

if ((failures > 0)); then exit 1; fi
echo "deploy/alerts.yml: checked and tested"
