#!/usr/bin/env bash
# Runs every CTest suite given (build directories) against one throwaway PostgreSQL cluster that
# logs every statement, so end-to-end tests can check what the server received.
# Tests find it through AUTHSVC_TEST_PG (a connection URL) and AUTHSVC_TEST_PG_LOG (its log file).
# CTEST_ARGS, when set, is added to every ctest call (for example CTEST_ARGS="-R Shutdown").
#
# As root the whole run happens in a network namespace of its own: the service's fixed port 8080
# and the cluster's port are then private to this run, whatever else the machine is serving.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -eq 0 && -z "${AUTHSVC_TEST_NETNS:-}" ]] && unshare --net true 2>/dev/null; then
  exec unshare --net -- env AUTHSVC_TEST_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

cluster=$(mktemp -d /tmp/authsvc-test-pg.XXXXXX)
trap 'scripts/pg.sh stop "$cluster"; rm -rf "$cluster"' EXIT
AUTHSVC_TEST_PG=$(scripts/pg.sh start "$cluster" -c log_statement=all \
  -c "log_line_prefix=%m [%p] db=%d " -c log_min_messages=warning -c log_min_error_statement=error)
export AUTHSVC_TEST_PG AUTHSVC_TEST_PG_LOG="$cluster/server.log"

# A ThreadSanitizer build stops at its first report; the reports' reasons to stay quiet are in the
# suppressions file, each with its reason.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"

status=0
for build in "$@"; do
  # shellcheck disable=SC2086  # CTEST_ARGS is split into words on purpose
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-} || status=1
done
exit $status
