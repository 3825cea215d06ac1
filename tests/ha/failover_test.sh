#!/usr/bin/env bash
# The service on a Patroni cluster (cluster.sh), under steady registrations and logins, while one
# event happens:
#   switchover     a planned `patronictl switchover` to another member
#   kill-leader    every process of the leader's host killed (etcd, Patroni, PostgreSQL)
#   kill-postgres  the leader's PostgreSQL killed alone: Patroni restarts it in place
#   cut-leader     the leader's host cut off the network (a partition), healed afterwards
#   kill-etcd      one etcd member killed (not the leader's host)
# ROUTE is how the service reaches the leader (routing.sh): multihost or haproxy.
#
# It prints the error window (from the start of the first failed request to the end of the last),
# the counts, the slowest request, how long /ready said no, and the service's records, and checks:
# no request waited past DATABASE_TIMEOUT + 1 s; every registration answered 200 is on the leader
# exactly once; the service serves again without a restart; an etcd member or PostgreSQL alone
# lost moves no leader; where the leader is lost, the window
# is within ttl + loop_wait + 5 s, the old leader rejoins as a standby, and a switchover back to it
# works.
# Usage: failover_test.sh EVENT ROUTE SERVICE_BINARY   (as root; it makes its own namespaces)
set -euo pipefail
event=${1:?usage: $0 switchover|kill-leader|kill-postgres|cut-leader|kill-etcd multihost|haproxy SERVICE_BINARY}
route=${2:?}
binary=${3:?}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
if [[ -z ${AUTHSVC_HA_NETNS:-} ]]; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare --mount --net -- env AUTHSVC_HA_NETNS=1 bash -c \
    'ip link set lo up && mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns && exec "$0" "$@"' \
    "$0" "$@"
fi
cluster=$here/cluster.sh
work=$(mktemp -d /tmp/authsvc-ha.XXXXXX)
chmod 0755 "$work"
password=ha-test-password
database_timeout_s=10
# The shipped figures (deploy/patroni/patroni.yml): the window a lost leader may cost.
ttl_s=20 loop_wait_s=5
# shellcheck source=tests/ha/load.sh
source "$here/load.sh"
# shellcheck source=tests/ha/routing.sh
source "$here/routing.sh"

cleanup() {
  set +e  # every step, whatever failed before
  rm -f "$work/loading"
  jobs -p | xargs -r kill 2>/dev/null
  wait 2>/dev/null
  "$cluster" down "$work" >/dev/null 2>&1 || true
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$cluster" up "$work"
start_route "$route"
(cd "$work" && DATABASE_URL=$database_url JWT_KEY=ha-test-key DATABASE_TIMEOUT=${database_timeout_s}s \
  METRICS_ADDR=127.0.0.1:9464 exec "$binary" >"$work/service.log" 2>&1) &
for _ in $(seq 100); do
  curl -s -o /dev/null -m 1 http://127.0.0.1:8080/api/v1/health && break
  sleep 0.1
done
start_load 4 2
sleep 5

leader=$("$cluster" leader)
records_before=$(wc -l <"$work/service.log")
event_at=$(now_ms)
case "$event" in
  switchover)
    patronictl -c "$work/$leader/patroni.yml" switchover --leader "$leader" --force >"$work/event.log" 2>&1 ||
      fail "switchover: $(cat "$work/event.log")" ;;
  kill-leader) "$cluster" kill "${leader#db}" "$work" ;;
  kill-postgres) "$cluster" kill-postgres "${leader#db}" "$work" ;;
  cut-leader) "$cluster" cut "${leader#db}" ;;
  kill-etcd) "$cluster" kill-etcd $((${leader#db} % 3 + 1)) "$work" ;;
  *) echo "unknown event $event" >&2; exit 2 ;;
esac
leader_lost=""
[[ $event == kill-leader || $event == cut-leader ]] && leader_lost=1

# The load goes on until a leader (a new one where the event moves it) has served every request
# for 3 s, and 10 s more.
deadline=$((SECONDS + 90))
until new=$("$cluster" leader 2>/dev/null) &&
  [[ $new != "$leader" || $event == kill-postgres || $event == kill-etcd ]] &&
  serving_since "$event_at" 3; do
  ((SECONDS < deadline)) || { fail "no leader serving 90 s after $event"; break; }
  sleep 0.5
done
sleep 10
stop_load
new=$("$cluster" leader || echo none)

# What the clients saw.
span=$(failure_span "$event_at")
read -r registrations registered <<<"$(counts register)"
read -r logins logged_in <<<"$(counts login)"
window_ms=0
[[ -n $span ]] && window_ms=$(($(cut -d' ' -f2 <<<"$span") - $(cut -d' ' -f1 <<<"$span")))
slowest=$(slowest_ms)
echo "== $event via $route: leader $leader -> $new"
echo "registrations: $registrations, $registered answered 200; logins: $logins, $logged_in answered 200"
if [[ -n $span ]]; then
  read -r first last <<<"$span"
  echo "error window: $window_ms ms (failures from $first to $last ms after the event)"
else
  echo "error window: none (no request failed)"
fi
echo "slowest request: $slowest ms"
((slowest <= (database_timeout_s + 1) * 1000)) || fail "a request took $slowest ms"
if [[ -n $leader_lost ]] && ((window_ms > (ttl_s + loop_wait_s + 5) * 1000)); then
  fail "the error window ($window_ms ms) is over ttl + loop_wait + 5 s"
fi
if [[ $event == kill-postgres || $event == kill-etcd ]] && [[ $new != "$leader" ]]; then
  fail "the leader moved from $leader to $new: a needless failover"
fi
late=$(failed_at_end 5)
((late == 0)) || fail "$late requests failed in the last 5 s: the service did not recover"

# What an operator saw.
not_ready=$(not_ready_span "$event_at")
if [[ -n $not_ready ]]; then
  echo "/ready: not 200 from $(cut -d' ' -f1 <<<"$not_ready") to $(cut -d' ' -f2 <<<"$not_ready") ms after the event"
else
  echo "/ready: 200 throughout"
fi
echo "authsvc_db_statements_failed_total grew by $(statements_failed)"
echo "records during the event (count, text without the time and numbers):"
tail -n +$((records_before + 1)) "$work/service.log" | sed -E 's/\x1b\[[0-9;]*m//g' |
  { grep -E '^[0-9]{4}/' || true; } | cut -d' ' -f3- | sed -E 's/[0-9]+/N/g' |
  sort | uniq -c | sort -rn | head -n 8 | sed 's/^/  /'

# Every registration answered 200 is on the leader, once.
PGPASSWORD=$password psql -h "10.78.0.1${new#db}" -U authsvc -d authsvc -Atc \
  "SELECT email FROM users WHERE email LIKE 'r%@ha.test'" | sort >"$work/stored"
awk '$3 == 200 && $4 == "register" { print $5 }' "$work/requests" | sort >"$work/acknowledged"
lost=$(comm -23 "$work/acknowledged" "$work/stored" | wc -l)
twice=$(uniq -d "$work/stored" | wc -l)
echo "registrations acknowledged $(wc -l <"$work/acknowledged"), stored $(wc -l <"$work/stored"), lost $lost, stored twice $twice"
((lost == 0)) || fail "$lost acknowledged registrations are not on the leader"
((twice == 0)) || fail "$twice registrations stored twice"

# The old leader's host back: it rejoins as a standby (pg_rewind) without an operator's hand, and
# a switchover back to it works.
if [[ -n $leader_lost ]]; then
  case "$event" in
    kill-leader) "$cluster" start "${leader#db}" "$work" ;;
    cut-leader) "$cluster" heal "${leader#db}" ;;
  esac
  back=$(now_ms)
  if "$cluster" healthy 90 && [[ $("$cluster" leader) != "$leader" ]]; then
    echo "$leader rejoined as a standby $(($(now_ms) - back)) ms after its host came back"
    if "$cluster" switch-to "${leader#db}" "$work"; then
      echo "switched back to $leader"
    else
      fail "the switchover back to $leader failed"
    fi
  else
    fail "$leader did not rejoin as a standby within 90 s"
  fi
fi
if ((failures > 0)); then
  echo "the service's last records:" >&2
  tail -n 20 "$work/service.log" >&2
  exit 1
fi
