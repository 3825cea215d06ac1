# shellcheck shell=bash
# Sourced by failover_test.sh: steady clients of the service at 127.0.0.1:8080, an observer of its
# metrics endpoint at 127.0.0.1:9464, and a sampler that asks every database member whether it is
# a writable primary. Needs $work and $password; their files are read by analysis.sh.
#
# Every request is a line of $work/client-*.log, gathered into $work/requests: START_MS END_MS
# STATUS KIND EMAIL, KIND register or login. Every half second the observer writes a line of
# $work/observed.log: MS READY_STATUS STATEMENTS_FAILED (the counter
# authsvc_db_statements_failed_total), and the sampler a line of $work/primaries.log: START_MS
# END_MS db1=S db2=S db3=S, S the member's pg_is_in_recovery() ("f": a writable primary) or "-".
# shellcheck disable=SC2154  # work and password: set by the test that sources this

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

# Every half second, the three members asked at once; a member that does not answer within 2 s is
# "-". It runs from before the event until the cluster has settled.
primaries_sampler() {
  local start n elapsed
  while [[ -e $work/sampling ]]; do
    start=$(now_ms)
    for n in 1 2 3; do
      PGPASSWORD=$password PGCONNECT_TIMEOUT=1 timeout 2 psql -h "10.78.0.1$n" -U postgres \
        -d postgres -XAtc 'SELECT pg_is_in_recovery()' >"$work/sample$n" 2>/dev/null &
    done
    wait
    echo "$start $(now_ms) db1=$(head -c 1 "$work/sample1") db2=$(head -c 1 "$work/sample2") db3=$(head -c 1 "$work/sample3")" |
      sed -E 's/=( |$)/=-\1/g'
    elapsed=$(($(now_ms) - start))
    ((elapsed >= 500)) || sleep "0.$(printf '%03d' $((500 - elapsed)))"
  done >>"$work/primaries.log"
}
start_sampler() { touch "$work/sampling"; primaries_sampler & sampler_pid=$!; }
stop_sampler() { rm -f "$work/sampling"; wait "$sampler_pid" 2>/dev/null || true; }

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
