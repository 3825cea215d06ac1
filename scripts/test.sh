#!/usr/bin/env bash
# The test suite.
#
#   scripts/test.sh               what `make test` runs: configures and builds the three test
#                                 configurations and the Debian package, and runs every suite
#   scripts/test.sh BUILD_DIR...  runs the suites of builds made already (build/test, build/tsan,
#                                 build/fuzz); CTEST_ARGS is added to every ctest call, for example
#                                 CTEST_ARGS="-R Shutdown"
#
# Tests find a throwaway PostgreSQL cluster that logs every statement through AUTHSVC_TEST_PG (a
# connection URL) and AUTHSVC_TEST_PG_LOG (its log file). As root the whole run happens in a
# network namespace of its own, so port 8080 and the clusters' ports are private to it.
#
# Most tests only wait (for a reply, a timeout, the database), so they are spread out:
# - tests without a port of their own run side by side, one per core;
# - the end-to-end tests all serve on port 8080 (label port8080): they run one at a time within a
#   network namespace, and SHARDS namespaces (default 3), each with a cluster of its own, run
#   their shares at the same time;
# - the deployment suites keep both cores busy (label alone): they run last, by themselves.
# In the full run the ThreadSanitizer and fuzzing builds and the package are compiled at the lowest
# CPU priority while the first suites run, so that the tests hardly notice them; the package's
# tests (label package: the package, and the container image built from it) wait for the package,
# and run side by side, each in namespaces of its own. That package is built without its own run of the
# unit tests (DEB_BUILD_OPTIONS=nocheck: the suites here run them, and `make package` does), and
# with line tables for its debug symbols rather than full debug information (-g1: the same code,
# some 30 s less CPU time than -g, which adds about 75 s). The ThreadSanitizer pass runs its own
# unit tests, then the end-to-end tests marked THREADS (label port8080-threads) against its build
# of the service.
# Each phase's time is printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

# Fetched before the network goes: Debian's kubectl for the Kubernetes manifests' test.
[[ -n "${AUTHSVC_TEST_NETNS:-}" ]] || scripts/debian-kubectl.sh >/dev/null
if [[ $(id -u) -eq 0 && -z "${AUTHSVC_TEST_NETNS:-}" ]] && unshare --net true 2>/dev/null; then
  exec unshare --net -- env AUTHSVC_TEST_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

jobs=${JOBS:-$(nproc)}
shards=${SHARDS:-3}
# A ThreadSanitizer build stops at its first report; the reports' reasons to stay quiet are in the
# suppressions file, each with its reason.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"

work=$(mktemp -d /tmp/authsvc-test.XXXXXX)
chmod 0755 "$work"  # the clusters run as postgres below it
clusters=()
background=""
cleanup() {
  [[ -n $background ]] && kill "$background" 2>/dev/null
  local dir
  for dir in "${clusters[@]}"; do scripts/pg.sh stop "$dir" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a cluster under DIR and points the tests at it.
start_cluster() {  # DIR
  clusters+=("$1")
  AUTHSVC_TEST_PG=$(scripts/pg.sh start "$1" -c log_statement=all \
    -c "log_line_prefix=%m [%p] db=%d " -c log_min_messages=warning -c log_min_error_statement=error)
  export AUTHSVC_TEST_PG AUTHSVC_TEST_PG_LOG="$1/server.log"
}

phase_start=$SECONDS
phase() {  # NAME: the time since the previous phase ended
  echo "== $1: $((SECONDS - phase_start)) s" >&2
  phase_start=$SECONDS
}

status=0
ctest_in() {  # BUILD_DIR CTEST_ARGUMENTS...
  local build=$1
  shift
  # shellcheck disable=SC2086  # CTEST_ARGS is split into words on purpose
  ctest --test-dir "$build" --output-on-failure "$@" ${CTEST_ARGS:-} || status=1
}

# Inside a network namespace of its own: a cluster of its own, then shard K of N of the tests
# with LABEL, one at a time.
if [[ ${1:-} == --shard ]]; then
  shift
  k=$1 n=$2 build=$3 label=$4
  ip link set lo up
  start_cluster "$work/pg"
  ctest_in "$build" -L "$label" -I "$k,,$n"
  exit $status
fi

# The tests with LABEL of BUILD_DIR, spread over the shards; each shard's output follows once all
# have ended.
sharded() {  # BUILD_DIR LABEL
  local k pids=() logs=()
  for k in $(seq 1 "$shards"); do
    logs+=("$work/shard$k.log")
    unshare --net -- "$0" --shard "$k" "$shards" "$1" "$2" >"$work/shard$k.log" 2>&1 &
    pids+=($!)
  done
  for k in "${!pids[@]}"; do
    wait "${pids[$k]}" || status=1
    cat "${logs[$k]}"
  done
}

# Every suite of one build.
suites_of() {  # BUILD_DIR
  ctest_in "$1" -LE 'port8080|alone|package' -j "$jobs"
  phase "$1: tests without a port of their own"
  sharded "$1" port8080
  phase "$1: end-to-end tests, $shards network namespaces side by side"
  ctest_in "$1" -L alone
  phase "$1: deployment suites"
}

start_cluster "$work/shared"

if [[ $# -gt 0 ]]; then
  for build in "$@"; do
    suites_of "$build"
    ctest_in "$build" -L package -j "$jobs"
  done
  exit $status
fi

# --- the full run ------------------------------------------------------------------------------
configure() { cmake -S . -G Ninja -Wno-dev "$@" >/dev/null; }
# Line tables are all a sanitizer's report needs; full debug information, and -O2 where -O1 does,
# only lengthen the compile (the ThreadSanitizer build by two fifths). A debugger wants a build of
# its own anyway.
configure -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DAUTHSVC_TESTS=ON \
  -DAUTHSVC_SANITIZE=ON
configure -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DAUTHSVC_TESTS=ON -DAUTHSVC_TSAN=ON
configure -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DAUTHSVC_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-19 -DAUTHSVC_FUZZ_SECONDS=10
cmake --build build/test -j "$jobs"
phase "build/test: AddressSanitizer and UndefinedBehaviorSanitizer build"

# The other builds, behind the first suites.
(
  nice -n 19 cmake --build build/tsan -j "$jobs" &&
    nice -n 19 cmake --build build/fuzz -j "$jobs" --target fuzz_targets &&
    JOBS=$jobs DEB_BUILD_OPTIONS=nocheck DEB_CXXFLAGS_APPEND=-g1 nice -n 19 scripts/package.sh
) >"$work/background.log" 2>&1 &
background=$!

suites_of build/test

if ! wait "$background"; then
  background=""
  tail -n 60 "$work/background.log" >&2
  echo "building build/tsan, build/fuzz or the package failed (above)" >&2
  exit 1
fi
background=""
phase "build/tsan, build/fuzz and the package, finished after the suites above"
ctest_in build/test -L package -j "$jobs"
phase "the package"

ctest_in build/tsan -j "$jobs"
phase "build/tsan: the tests of threads"
AUTHSVC_TEST_BINARY=$PWD/build/tsan/authsvc sharded build/test port8080-threads
phase "build/tsan: end-to-end tests of threads, against its service"

ctest_in build/fuzz -j "$jobs"
phase "build/fuzz: every target for $(grep -Po '(?<=AUTHSVC_FUZZ_SECONDS:STRING=)\d+' \
  build/fuzz/CMakeCache.txt) s"
exit $status
