#!/usr/bin/env bash
# The service on a Patroni cluster (cluster.sh) through a multi-host DATABASE_URL with
# target_session_attrs=read-write, under a steady load of registrations, while one event happens:
#   switchover   a planned `patronictl switchover` to another member
#   kill-leader  every process of the leader's host killed (etcd, Patroni, PostgreSQL)
#   cut-leader   the leader's host cut off the network (a partition), healed afterwards
#   kill-etcd    one etcd member killed (not the leader's host)
# It prints the error window (first to last failed registration), the counts, the slowest request,
# and checks that every registration answered 200 is on the leader afterwards exactly once.
# Usage: failover_test.sh EVENT SERVICE_BINARY   (as root; it makes its own namespaces)
set -euo pipefail
event=${1:?usage: $0 switchover|kill-leader|cut-leader|kill-etcd SERVICE_BINARY}
binary=${2:?}
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${AUTHSVC_HA_NETNS:-} ]]; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare --mount --net -- env AUTHSVC_HA_NETNS=1 bash -c \
    'ip link set lo up && mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns && exec "$0" "$@"' \
    "$0" "$@"
fi
cluster=$here/cluster.sh
work=$(mktemp -d /tmp/authsvc-ha.XXXXXX)
chmod 0755 "$work"
service_pid=""
cleanup() {
  set +e  # every step, whatever failed before
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null
  "$cluster" down "$work" >/dev/null 2>&1 || true
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

"$cluster" up "$work"
password=ha-test-password
hosts=10.78.0.11:5432,10.78.0.12:5432,10.78.0.13:5432
database_timeout_s=10
(cd "$work" && DATABASE_URL="postgres://authsvc:$password@$hosts/authsvc?target_session_attrs=read-write&connect_timeout=2" \
  JWT_KEY=ha-test-key DATABASE_TIMEOUT=${database_timeout_s}s exec "$binary" >"$work/service.out" 2>"$work/service.err") &
service_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null -m 1 http://127.0.0.1:8080/api/v1/health && break
  sleep 0.1
done

# Clients that register a new account, over and over: "START_MS END_MS STATUS EMAIL" per request.
client() {  # N
  local i=0 start status email
  while [[ -e $work/loading ]]; do
    i=$((i + 1))
    email="c$1-$i@ha.test"
    start=$(now_ms)
    status=$(curl -s -o /dev/null -w '%{http_code}' -m 30 -X POST http://127.0.0.1:8080/user/register \
      -d "{\"Name\":\"c$1\",\"Email\":\"$email\",\"Password\":\"ha test\"}") || true
    echo "$start $(now_ms) ${status:-000} $email"
    [[ $status == 200 ]] || sleep 0.1
  done >"$work/client$1.log"
}
touch "$work/loading"
clients=()
for n in 1 2 3 4; do client "$n" & clients+=($!); done
sleep 5

leader=$("$cluster" leader)
event_at=$(now_ms)
case "$event" in
  switchover)
    patronictl -c "$work/db1/patroni.yml" switchover --leader "$leader" --force >"$work/event.log" 2>&1 ||
      fail "switchover: $(cat "$work/event.log")" ;;
  kill-leader) "$cluster" kill "${leader#db}" "$work" ;;
  cut-leader) "$cluster" cut "${leader#db}" ;;
  kill-etcd)
    other=$(( ${leader#db} % 3 + 1 ))
    "$cluster" kill-etcd "$other" "$work" ;;
  *) echo "unknown event $event" >&2; exit 2 ;;
esac
# Load goes on until a new leader has served 10 s of registrations.
deadline=$((SECONDS + 90))
until new=$("$cluster" leader 2>/dev/null) && [[ $new != "$leader" || $event == kill-etcd ]]; do
  ((SECONDS < deadline)) || { fail "no leader 90 s after $event"; break; }
  sleep 0.5
done
sleep 10
rm -f "$work/loading"
wait "${clients[@]}" 2>/dev/null || true
new=$("$cluster" leader || echo none)

cat "$work"/client*.log | sort -n >"$work/requests"
read -r total ok failed first_failed last_failed slowest <<<"$(awk -v t0="$event_at" '
  { n++; d = $2 - $1; if (d > slow) slow = d
    if ($3 == 200) ok++; else { bad++; if (!f) f = $1 - t0; l = $2 - t0 } }
  END { printf "%d %d %d %d %d %d\n", n, ok, bad, f, l, slow }' "$work/requests")"
echo "$event: leader $leader -> $new; $total registrations, $ok answered 200, $failed failed;" \
  "failures from $first_failed ms to $last_failed ms after the event (window $((last_failed - first_failed)) ms); slowest $slowest ms"
((slowest <= (database_timeout_s + 1) * 1000)) || fail "a request took $slowest ms"

# Every registration answered 200 is on the leader, once.
leader_host=10.78.0.1${new#db}
PGPASSWORD=$password psql -h "$leader_host" -U authsvc -d authsvc -Atc \
  "SELECT email FROM users WHERE email LIKE '%@ha.test'" | sort >"$work/stored"
awk '$3 == 200 { print $4 }' "$work/requests" | sort >"$work/acknowledged"
lost=$(comm -23 "$work/acknowledged" "$work/stored" | wc -l)
twice=$(uniq -d "$work/stored" | wc -l)
echo "acknowledged $(wc -l <"$work/acknowledged"), stored $(wc -l <"$work/stored"), lost $lost, stored twice $twice"
((lost == 0)) || fail "$lost acknowledged registrations are not on the leader"
((twice == 0)) || fail "$twice registrations stored twice"

# The old leader's host back: it rejoins as a standby (pg_rewind) without an operator's hand, and
# a switchover back to it works.
case "$event" in
  kill-leader) "$cluster" start "${leader#db}" "$work" ;;
  cut-leader) "$cluster" heal "${leader#db}" ;;
esac
if [[ $event == kill-leader || $event == cut-leader ]]; then
  back=$(now_ms)
  if "$cluster" healthy 90 && [[ $("$cluster" leader) != "$leader" ]]; then
    echo "$leader rejoined as a standby $(($(now_ms) - back)) ms after its host came back"
    # In synchronous mode only the synchronous standby may take over: make it that one first.
    patronictl -c "$work/db1/patroni.yml" list >"$work/members" 2>&1 || true
    sync=$(awk -F'|' '/Sync Standby/ { gsub(/ /, "", $2); print $2 }' "$work/members")
    if [[ -n $sync && $sync != "$leader" ]]; then
      "$cluster" kill "${sync#db}" "$work"
      for _ in $(seq 60); do
        patronictl -c "$work/db1/patroni.yml" list 2>/dev/null | grep -q "$leader .*Sync Standby" && break
        sleep 1
      done
    fi
    patronictl -c "$work/db1/patroni.yml" switchover --candidate "$leader" --force \
      >"$work/back.log" 2>&1 || fail "switchover back: $(cat "$work/back.log")"
    for _ in $(seq 60); do [[ $("$cluster" leader || true) == "$leader" ]] && break; sleep 1; done
    [[ $("$cluster" leader || true) == "$leader" ]] || fail "the switchover back to $leader failed"
  else
    fail "$leader did not rejoin as a standby within 90 s"
  fi
fi
((failures == 0)) || exit 1
