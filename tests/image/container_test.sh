#!/usr/bin/env bash
# The image (from build_test.sh's store) run by podman as an operator would run it, against a
# PostgreSQL of the test's own, in a network namespace of the test's own (the containers share it:
# --network host): it serves health, registration and login with tokens signed by the key given as
# a file, answers /ready and /metrics, runs as its own user on a read-only root with no
# capabilities, drains on SIGTERM, and under --cpus 1 sizes itself to one core.
# Usage: container_test.sh SOURCE_DIR VERSION STORE_DIR
set -euo pipefail
# shellcheck source=tests/image/setup.sh
source "$(dirname "$0")/setup.sh" "$0" "$@"
image=authsvc:$version
podman image exists "$image" || { echo "no $image in $store: build_test.sh first" >&2; exit 1; }

work=$(mktemp -d /tmp/authsvc-container.XXXXXX)
chmod 0755 "$work"  # the cluster runs as postgres below it
cleanup() {
  podman rm -f -t 0 authsvc-test >/dev/null 2>&1 || true
  "$source_dir/scripts/pg.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
database_url=$("$source_dir/scripts/pg.sh" start "$work/pg")
# The key as an operator hands it in: a file the service's user may read.
openssl rand -base64 32 >"$work/jwt-key"
chmod 0444 "$work/jwt-key"

run() {  # PODMAN_RUN_OPTIONS...: the service in a container named authsvc-test
  podman run -d --name authsvc-test --network host \
    --read-only --cap-drop ALL --security-opt no-new-privileges \
    -e DATABASE_URL="$database_url" -e JWT_KEY_FILE=/run/secrets/jwt-key \
    -e METRICS_ADDR=127.0.0.1:9464 -v "$work/jwt-key:/run/secrets/jwt-key:ro" \
    "$@" "$image" >/dev/null
}

started=$(date +%s%N)
run
if wait_ready; then
  echo "ready $((($(date +%s%N) - started) / 1000000)) ms after podman run"
else
  fail "not ready within 30 s: $(podman logs authsvc-test 2>&1 | tail -n 5)"
fi
check_accounts "$work/jwt-key" container
check_process "$(podman inspect --format '{{.State.Pid}}' authsvc-test)"
check_threads "$(podman inspect --format '{{.State.Pid}}' authsvc-test)" "$(nproc)"

# SIGTERM while a request is on its way: the request is answered, and the process ends by the
# signal (exit status 143) well within a pod's grace period, without being killed.
exec 3<>/dev/tcp/127.0.0.1/8080
printf 'GET /api/v1/health HTTP/1.1\r\nHost: test\r\n' >&3
stopping=$(date +%s%N)
podman kill --signal TERM authsvc-test >/dev/null
sleep 0.5
printf '\r\n' >&3
reply=$(timeout 5 head -n 1 <&3 | tr -d '\r') || true
exec 3>&-
[[ $reply == "HTTP/1.1 200 OK" ]] || fail "the request on its way at SIGTERM got: '$reply'"
# Polled rather than `podman wait`, which did not always return once the container had ended (seen
# with the store in a clone under /root); the state is then "stopped" or "exited".
for _ in $(seq 200); do
  state=$(podman inspect --format '{{.State.Status}}' authsvc-test)
  [[ $state == exited || $state == stopped ]] && break
  sleep 0.1
done
echo "$state $((($(date +%s%N) - stopping) / 1000000)) ms after SIGTERM"
status=$(podman inspect --format '{{.State.Status}} {{.State.ExitCode}}' authsvc-test)
[[ $status == exited\ 143 || $status == stopped\ 143 ]] ||
  fail "20 s after SIGTERM: $status (143: ended by the signal)"
podman rm -f -t 0 authsvc-test >/dev/null

# One core: one event loop, one hashing thread.
run --cpus 1
wait_ready || fail "with --cpus 1: not ready within 30 s"
cores=$(metric authsvc_cores)
[[ $cores == 1 ]] || fail "with --cpus 1: authsvc_cores $cores"
check_threads "$(podman inspect --format '{{.State.Pid}}' authsvc-test)" 1

((failures == 0)) || exit 1
