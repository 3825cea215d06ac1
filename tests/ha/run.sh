#!/usr/bin/env bash
# make test-ha: every event of failover_test.sh on both routes, one after another, each on a fresh
# cluster. Each event's time is printed as it ends; a failed event's files stay under the run's
# directory (its path is printed), and the run goes on to the next event, so that one run reports
# every failure.
# Usage: run.sh SERVICE_BINARY   (as root)
#   HA_EVENTS, HA_ROUTES: the events and routes to run (default: all of them)
#   KEEP_WORK: keep every event's files, not only a failed one's
set -uo pipefail
binary=${1:?usage: $0 SERVICE_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
events=${HA_EVENTS:-switchover kill-leader kill-postgres cut-leader kill-etcd freeze-patroni cut-etcd lose-quorum cut-leader-long}
routes=${HA_ROUTES:-multihost haproxy}
run=$(mktemp -d /tmp/authsvc-ha-run.XXXXXX)
chmod 0755 "$run"  # the members run as postgres below it

failed=()
started=$SECONDS
for route in $routes; do
  for event in $events; do
    begun=$SECONDS
    echo "=== $event via $route"
    if "$here/failover_test.sh" "$event" "$route" "$binary" "$run/$event-$route"; then
      echo "=== $event via $route: passed in $((SECONDS - begun)) s"
    else
      echo "=== $event via $route: FAILED in $((SECONDS - begun)) s"
      failed+=("$event via $route")
    fi
  done
done
echo "=== make test-ha: $((SECONDS - started)) s"
if ((${#failed[@]} > 0)); then
  printf '=== failed: %s\n' "${failed[@]}"
  echo "=== the failed events' files are under $run"
  exit 1
fi
if [[ -n ${KEEP_WORK:-} ]]; then echo "=== every event's files are under $run"; else rm -rf "$run"; fi
