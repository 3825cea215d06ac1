#!/usr/bin/env bash
# deploy/alerts.yml as Prometheus reads it: `promtool check rules`, then `promtool test rules` on
# tests/deploy/alerts_test.yml (each alert fires where it should, nowhere else, and not before its
# `for`); and the tests must catch rules changed so that they are wrong: each alert held back for
# ever, each firing at once, and thresholds and filters that let an alert fire nowhere or
# everywhere.
# Usage: alerts_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR}
rules=$source_dir/deploy/alerts.yml
tests=$source_dir/tests/deploy/alerts_test.yml

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

promtool check rules "$rules" || fail "promtool check rules $rules"
promtool test rules "$tests" || fail "promtool test rules $tests"

# The same tests against the rules changed by one sed script: they must fail.
work=$(mktemp -d /tmp/authsvc-alerts.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/deploy" "$work/tests/deploy"
cp "$tests" "$work/tests/deploy/"
mutant() {
  local what=$1 script=$2
  sed -E "$script" "$rules" > "$work/deploy/alerts.yml"
  if cmp -s "$rules" "$work/deploy/alerts.yml"; then
    fail "$what: the rule to change was not found"
  elif promtool test rules "$work/tests/deploy/alerts_test.yml" >/dev/null 2>&1; then
    fail "the rule tests passed with $what"
  fi
}

alerts=$(sed -nE 's/^ *- alert: ([A-Za-z]+)$/\1/p' "$rules")
[[ -n $alerts ]] || fail "no alert found in $rules"
for alert in $alerts; do
  mutant "$alert held back for ever" "/- alert: $alert\$/,/for:/ s/for: .*/for: 1000h/"
  mutant "$alert firing without its wait" "/- alert: $alert\$/,/for:/ s/for: .*/for: 0s/"
done

mutant "a shedding alert that waits for a rate no replica reaches" \
  's/reason="busy"}\[2m\]\)\) > 0$/reason="busy"}[2m])) > 1000/'
mutant "a 5xx share no backend reaches" 's/^( *)> 0\.05$/\1> 1/'
mutant "every backend watched for servers, the stats listener's too" \
  's/haproxy_backend_active_servers\{job="haproxy",proxy=~"replicas\|registrations"\}/haproxy_backend_active_servers{job="haproxy"}/'
mutant "no floor under the 5xx share" '/^ *and sum by \(instance, proxy\)/d'
mutant "servers watched in both backends" 's/proxy="replicas",state="DOWN"/state="DOWN"/'

if ((failures > 0)); then exit 1; fi
echo "deploy/alerts.yml: checked and tested"
