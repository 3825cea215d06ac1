# shellcheck shell=bash
# Measuring helpers for the sections: the service's CPU time and memory, waiting until it is idle,
# SQL on the bench database, and wrk runs with their error counts.
#
# Sourced by bench/run, which sets the variables this uses but does not assign.
# shellcheck disable=SC2154

# CPU milliseconds the service has used so far, user and system.
service_cpu_ms() {
  awk -v tick="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / tick }' "/proc/$service_pid/stat"
}

# CPU milliseconds a process and its children (nginx's workers) have used so far.
tree_cpu_ms() {  # PID
  local pid
  for pid in "$1" $(pgrep -P "$1"); do cat "/proc/$pid/stat" 2>/dev/null; done |
    awk -v tick="$(getconf CLK_TCK)" '{ sum += $14 + $15 } END { print sum * 1000 / tick }'
}

# VmRSS or one of its parts (RssAnon: heap and stacks; RssFile: mapped files, mostly shared
# libraries whose pages other processes share) of the service in KiB.
rss_kib() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/$service_pid/status"; }

# Waits until the service is idle (under a tenth of a core for half a second; at most 15 s), so
# that hashing left over from one run, such as a queue filled by many connections, does not count
# against the next.
settle() {  # AFTER_WHAT
  local before after
  for _ in $(seq 30); do
    before=$(service_cpu_ms)
    sleep 0.5
    after=$(service_cpu_ms)
    awk -v a="$before" -v b="$after" 'BEGIN { exit !(b - a < 50) }' && return 0
  done
  notes+=("the service was still busy 15 s after $1")
}

# Milliseconds since the epoch, for the service's CPU share over a stretch of time.
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# SQL on the bench database: tuples only, notices off, stopping at the first error.
psql_db() {
  PGOPTIONS="-c client_min_messages=warning" psql "$database_url" -qtAX -v ON_ERROR_STOP=1 "$@"
}

# wrk_run PORT CONNECTIONS SECONDS SCRIPT [ARGS...] prints
# "served/s p50 p99 replies errors busy served" (see bench/wrk/report.lua).
wrk_run() {
  local port=$1 connections=$2 seconds=$3 script=$4
  shift 4
  local threads=$((connections < 2 ? connections : 2))
  local output
  output=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 10s -s "$lua/$script" \
    "http://127.0.0.1:$port" -- "$@") || fail "wrk failed: $output"
  grep '^result ' <<<"$output" | cut -d' ' -f2- || fail "wrk printed no result: $output"
}

# Waits at most SECONDS until a connection client (idle_connections, stalled_heads) has printed its
# "ready" line to OUT; fails with its standard error when it ends first. True when it is ready.
wait_ready() {  # CLIENT PID OUT ERR SECONDS
  for _ in $(seq $(($5 * 10))); do
    grep -q '^ready' "$3" && break
    kill -0 "$2" 2>/dev/null || fail "$1: $(cat "$4")"
    sleep 0.1
  done
  grep -q '^ready' "$3"
}

# Adds a note when a wrk run had failed requests, which would make its figures meaningless, or
# replies of 503 (server busy), which only the overload runs are meant to see.
check_errors() {  # WHAT "served/s p50 p99 replies errors busy served"
  local requests errors busy
  read -r _ _ _ requests errors busy _ <<<"$2"
  [[ $errors -eq 0 ]] || notes+=("$1: $errors of $requests requests failed")
  [[ $busy -eq 0 ]] || notes+=("$1: $busy of $requests requests were answered 503 (server busy)")
}
