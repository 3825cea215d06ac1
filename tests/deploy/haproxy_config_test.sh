#!/usr/bin/env bash
# deploy/haproxy.cfg as `haproxy -c` reads it: valid with every replica's address set, refused
# with a message naming the variable when one is missing or empty (HAProxy would otherwise send
# that replica's share of requests to its own port).
# Usage: haproxy_config_test.sh SOURCE_DIR
set -euo pipefail
config=${1:?usage: $0 SOURCE_DIR}/deploy/haproxy.cfg

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d /tmp/authsvc-haproxy.XXXXXX)
trap 'rm -rf "$work"' EXIT
replicas=(AUTHSVC_REPLICA1=10.0.0.11 AUTHSVC_REPLICA2=10.0.0.12 AUTHSVC_REPLICA3=10.0.0.13)
check() { env HAPROXY_STATS_SOCKET="$work/admin.sock" "$@" haproxy -c -f "$config" 2>&1; }

output=$(check "${replicas[@]}") || fail "refused with every replica set: $output"

for n in 1 2 3; do
  others=()
  for replica in "${replicas[@]}"; do [[ $replica == AUTHSVC_REPLICA$n=* ]] || others+=("$replica"); done
  for missing in unset empty; do
    if [[ $missing == unset ]]; then
      output=$(check "${others[@]}") && fail "accepted without AUTHSVC_REPLICA$n"
    else
      output=$(check "${others[@]}" "AUTHSVC_REPLICA$n=") && fail "accepted an empty AUTHSVC_REPLICA$n"
    fi
    [[ $output == *"AUTHSVC_REPLICA$n is not set"* ]] ||
      fail "no message naming AUTHSVC_REPLICA$n ($missing): $output"
  done
done

if ((failures > 0)); then exit 1; fi
echo "deploy/haproxy.cfg: valid with its replicas, refused without any one of them"
