# shellcheck shell=bash
# Sourced by failover_test.sh: steady clients of the service at 127.0.0.1:8080, an observer of its
# metrics endpoint at 127.0.0.1:9464, and what they saw. Needs $work.
#
# Every request is a line of $work/clientN.log: START_MS END_MS STATUS KIND EMAIL, KIND register or
# login. Every half second the observer writes a line of $work/observed.log: MS READY_STATUS
# STATEMENTS_FAILED (the counter authsvc_db_statements_failed_total).
# shellcheck disable=SC2154  # work: set by the test that sources this

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# One request; prints its line.
request() {  # KIND EMAIL NAME
  local start status
  start=$(now_ms)
  status=$(curl -s -o /dev/null -w '%{http_code}' -m 30 -X POST "http://127.0.0.1:8080/user/$1" \
    -d "{\"Name\":\"$3\",\"Email\":\"$2\",\"Password\":\"ha test\"}") || true
  echo "$start $(now_ms) ${status:-000} $1 $2"
}

# Registers a new account, over and over.
register_client() {  # N
  local i=0 line
  while [[ -e $work/loading ]]; do
    i=$((i + 1))
    line=$(request register "r$1-$i@ha.test" "r$1")
    echo "$line"
    [[ $line == *' 200 '* ]] || sleep 0.1
  done >"$work/client-r$1.log"
}

# Logs in to its own account, over and over (registered before the load starts).
login_client() {  # N
  local line
  while [[ -e $work/loading ]]; do
    line=$(request login "l$1@ha.test" "l$1")
    echo "$line"
    [[ $line == *' 200 '* ]] || sleep 0.1
  done >"$work/client-l$1.log"
}

observer() {
  local ready failed
  while [[ -e $work/loading ]]; do
    ready=$(curl -s -o /dev/null -w '%{http_code}' -m 1 http://127.0.0.1:9464/ready) || true
    failed=$(curl -s -m 1 http://127.0.0.1:9464/metrics |
      awk '$1 == "authsvc_db_statements_failed_total" { print $2 }') || true
    echo "$(now_ms) ${ready:-000} ${failed:-?}"
    sleep 0.5
  done >"$work/observed.log"
}

load_pids=()
start_load() {  # REGISTERING LOGGING_IN
  local n
  for n in $(seq "$2"); do
    [[ $(request register "l$n@ha.test" "l$n") == *' 200 '* ]] || { echo "cannot register l$n" >&2; return 1; }
  done
  touch "$work/loading"
  for n in $(seq "$1"); do register_client "$n" & load_pids+=($!); done
  for n in $(seq "$2"); do login_client "$n" & load_pids+=($!); done
  observer & load_pids+=($!)
}

stop_load() {
  rm -f "$work/loading"
  wait "${load_pids[@]}" 2>/dev/null || true
  cat "$work"/client-*.log | sort -n >"$work/requests"
}

# Whether every request that ended in the last SECONDS succeeded, and some request that started
# after T0 did: the service serves (again).
serving_since() {  # T0 SECONDS
  cat "$work"/client-*.log | awk -v t0="$1" -v span="$(($2 * 1000))" -v now="$(now_ms)" '
    $3 == 200 && $1 > t0 { served = 1 }
    $3 != 200 && $2 > now - span { failed = 1 }
    END { exit !(served && !failed && now - t0 >= span) }'
}

# The requests that failed, as "FIRST_START LAST_END" in ms after T0; nothing when none did.
failure_span() {  # T0 [KIND]
  awk -v t0="$1" -v kind="${2:-}" '
    $3 != 200 && (kind == "" || $4 == kind) { if (!seen++) f = $1 - t0; l = $2 - t0 }
    END { if (seen) print f, l }' "$work/requests"
}

# "TOTAL OK" of one kind of request.
counts() {  # KIND
  awk -v kind="$1" '$4 == kind { n++; if ($3 == 200) ok++ } END { print n + 0, ok + 0 }' "$work/requests"
}

slowest_ms() { awk '{ d = $2 - $1; if (d > s) s = d } END { print s + 0 }' "$work/requests"; }

# "FIRST LAST" in ms after T0 of the observations where /ready was not 200; nothing when none.
not_ready_span() {  # T0
  awk -v t0="$1" '$2 != 200 { if (!seen++) f = $1 - t0; l = $1 - t0 } END { if (seen) print f, l }' \
    "$work/observed.log"
}

# How much authsvc_db_statements_failed_total grew while observed.
statements_failed() {
  awk '$3 != "?" { if (first == "") first = $3; last = $3 } END { print last - first }' \
    "$work/observed.log"
}

# Requests that failed in the last SECONDS of the load: the service must be serving again.
failed_at_end() {  # SECONDS
  awk -v span="$(($1 * 1000))" 'NR == FNR { if ($2 > last) last = $2; next }
    $2 > last - span && $3 != 200 { n++ } END { print n + 0 }' "$work/requests" "$work/requests"
}
