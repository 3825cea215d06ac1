#!/usr/bin/env bash
# The service on a Patroni cluster (cluster.sh), under steady registrations and logins, through one
# event, and what the clients saw once the cluster has settled again:
#   switchover       a planned `patronictl switchover` to another member
#   kill-leader      every process of the leader's host killed; the host started again once a new
#                    leader serves
#   kill-postgres    the leader's PostgreSQL killed alone: Patroni restarts it in place
#   cut-leader       the leader's host silent (every packet dropped) for CUT_S (40 s)
#   cut-leader-long  the same for LONG_CUT_S (120 s)
#   kill-etcd        one etcd member killed (not the leader's host's) for ETCD_DOWN_S (30 s)
#   lose-quorum      the etcd members of the two other hosts killed for ETCD_DOWN_S: no quorum
#   cut-etcd         only etcd's traffic on the leader's host dropped for ETCD_CUT_S (30 s): its
#                    Patroni and etcd member cut off from the other members, its PostgreSQL still
#                    reachable
#   freeze-patroni   the leader's Patroni stopped (SIGSTOP) for FREEZE_S (30 s, longer than ttl),
#                    its PostgreSQL running on; then resumed, or the host started again if its
#                    watchdog reset it
# ROUTE is how the service reaches the leader (routing.sh): multihost or haproxy.
#
# Each fault is proven by cluster.sh (the process gone or stopped, packets dropped). The load runs
# from before the event until the fault has ended and the cluster has settled: the old leader's
# host back, the leader streaming to both standbys, one timeline history on every member. A sampler
# asks every member pg_is_in_recovery() every half second throughout. Then it checks:
#   - every registration answered 200 is on the leader exactly once, and every member holds the
#     same rows;
#   - never more than one writable primary at a time;
#   - no request waited past DATABASE_TIMEOUT + 2 s, and nothing failed at the end of the load;
#   - where the leader is lost, the error window is within ttl + loop_wait + 5 s (and after a kill
#     or a 40 s cut, a switchover back to the old leader works); where it should not move (PostgreSQL
#     alone lost, or etcd in part or whole), it does not;
#   - no watchdog reset a host but the lost leader's.
# The event's directory (every log) is kept when a check fails, and its path printed.
# Usage: failover_test.sh EVENT ROUTE SERVICE_BINARY [DIR]   (as root; it makes its own namespaces)
#   DIR: where the event's files go (default: a new directory under /tmp)
set -euo pipefail
event=${1:?usage: $0 EVENT multihost|haproxy SERVICE_BINARY [DIR]}
route=${2:?}
binary=${3:?}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
if [[ -z ${AUTHSVC_HA_NETNS:-} ]]; then
  # Namespaces of its own: the network, the mounts (/run/netns), and the PIDs, so that when this
  # script ends, however it ends, the kernel kills every process it started (the database hosts
  # included): nothing outlives a run.
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare --mount --net --pid --fork --kill-child --mount-proc -- env AUTHSVC_HA_NETNS=1 bash -c \
    'ip link set lo up && mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns && exec "$0" "$@"' \
    "$0" "$@"
fi
cluster=$here/cluster.sh
work=${4:-$(mktemp -d /tmp/authsvc-ha.XXXXXX)}
mkdir -p "$work"
chmod 0755 "$work"
password=ha-test-password
database_timeout_s=10
# The shipped figures (deploy/patroni/patroni.yml): the window a lost leader may cost.
ttl_s=20 loop_wait_s=3
cut_s=${CUT_S:-40} long_cut_s=${LONG_CUT_S:-120} etcd_cut_s=${ETCD_CUT_S:-30}
etcd_down_s=${ETCD_DOWN_S:-30} freeze_s=${FREEZE_S:-30}
# shellcheck source=tests/ha/load.sh
source "$here/load.sh"
# shellcheck source=tests/ha/analysis.sh
source "$here/analysis.sh"
# shellcheck source=tests/ha/routing.sh
source "$here/routing.sh"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
cleanup() {
  set +e  # every step, whatever failed before
  rm -f "$work/loading" "$work/sampling"
  jobs -p | xargs -r kill 2>/dev/null
  wait 2>/dev/null
  "$cluster" down "$work" >/dev/null 2>&1
  if ((failures > 0)) || [[ -n ${KEEP_WORK:-} ]]; then
    echo "the logs of $event via $route are in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'failures=$((failures + 1)); exit 130' INT
trap 'failures=$((failures + 1)); exit 143' TERM

"$cluster" up "$work" || { fail "the cluster did not come up"; exit 1; }
start_route "$route" || { fail "the route $route did not start"; exit 1; }
(cd "$work" && DATABASE_URL=$database_url JWT_KEY=ha-test-key DATABASE_TIMEOUT=${database_timeout_s}s \
  METRICS_ADDR=127.0.0.1:9464 exec "$binary" >"$work/service.log" 2>&1) &
for _ in $(seq 100); do
  curl -s -o /dev/null -m 1 http://127.0.0.1:8080/api/v1/health && break
  sleep 0.1
done
start_sampler
start_load 4 2
sleep 5

leader=$("$cluster" leader)
n=${leader#db}
other=$((n % 3 + 1)) third=$(((n + 1) % 3 + 1))
records_before=$(wc -l <"$work/service.log")
requests_so_far() { cat "$work"/client-*.log >"$work/requests.now"; echo "$work/requests.now"; }
# Until a leader other than the old one (any leader, where the event need not move it) has served
# every request for 3 s; at most LIMIT seconds.
wait_serving() {  # LIMIT [any]
  local deadline=$((SECONDS + $1)) new
  until new=$("$cluster" leader 2>/dev/null) && [[ $new != "$leader" || ${2:-} == any ]] &&
    serving_since "$(requests_so_far)" "$event_at" 3 "$(now_ms)"; do
    ((SECONDS < deadline)) || { fail "no leader serving $1 s after the event began"; return 1; }
    sleep 0.5
  done
}
hold() { sleep "$1"; }  # the fault lasts this long

# The event: the fault, proven by cluster.sh, and its end.
event_at=$(now_ms)
case "$event" in
  switchover)
    patronictl -c "$work/$leader/patroni.yml" switchover --leader "$leader" --force >"$work/event.log" 2>&1 ||
      fail "switchover: $(cat "$work/event.log")"
    ;;
  kill-leader)
    "$cluster" kill "$n" "$work" || fail "db$n was not killed"
    wait_serving 90 || true
    sleep 5
    ended_at=$(now_ms)
    "$cluster" start "$n" "$work" || fail "db$n did not start again"
    ;;
  kill-postgres) "$cluster" kill-postgres "$n" "$work" || fail "db$n's PostgreSQL was not killed" ;;
  cut-leader | cut-leader-long)
    "$cluster" cut "$n" || fail "db$n was not cut off"
    hold "$([[ $event == cut-leader ]] && echo "$cut_s" || echo "$long_cut_s")"
    echo "packets dropped on db$n's link: $("$cluster" dropped "$n")"
    ended_at=$(now_ms)
    "$cluster" heal "$n"
    ;;
  kill-etcd)
    "$cluster" kill-etcd "$other" "$work" || fail "etcd on db$other was not killed"
    hold "$etcd_down_s"
    ended_at=$(now_ms)
    "$cluster" start-etcd "$other" "$work" || fail "etcd on db$other did not start again"
    ;;
  lose-quorum)
    for m in "$other" "$third"; do "$cluster" kill-etcd "$m" "$work" || fail "etcd on db$m was not killed"; done
    hold "$etcd_down_s"
    ended_at=$(now_ms)
    for m in "$other" "$third"; do
      "$cluster" start-etcd "$m" "$work" || fail "etcd on db$m did not start again"
    done
    ;;
  cut-etcd)
    "$cluster" cut-etcd "$n" || fail "db$n's etcd traffic was not cut"
    hold "$etcd_cut_s"
    echo "etcd packets dropped on db$n's link: $("$cluster" dropped "$n")"
    ended_at=$(now_ms)
    "$cluster" heal "$n"
    ;;
  freeze-patroni)
    "$cluster" freeze "$n" "$work" || fail "db$n's Patroni was not stopped"
    hold "$freeze_s"
    ended_at=$(now_ms)
    # Resumed, unless its watchdog has reset the host meanwhile (it is started again below).
    if "$cluster" alive "$n" "$work"; then "$cluster" thaw "$n" "$work" || fail "db$n's Patroni did not resume"; fi
    ;;
  *) echo "unknown event $event" >&2; exit 2 ;;
esac
ended_at=${ended_at:-$(now_ms)}
# Where the leader is lost, a standby takes over; where only etcd or PostgreSQL suffered, the
# leader stays (Patroni restarts PostgreSQL in place; without etcd, failsafe mode keeps the leader
# while it reaches every member).
leader_lost="" leader_stays=""
case "$event" in
  kill-leader | cut-leader* | freeze-patroni) leader_lost=1 ;;
  kill-postgres | kill-etcd | lose-quorum | cut-etcd) leader_stays=1 ;;
esac

# Settled: the old leader's host back, streaming, one history; and served for 3 s since. A host
# that its watchdog reset is started again, as it would boot again.
settle_by=$((SECONDS + 120))
until "$cluster" settled 0; do
  for m in 1 2 3; do
    if [[ -s $work/db$m/watchdog.fired ]] && ! "$cluster" alive "$m" "$work"; then
      echo "db$m's watchdog reset the host $(($(tail -n 1 "$work/db$m/watchdog.fired") - event_at)) ms after the event"
      "$cluster" start "$m" "$work" || fail "db$m did not start again"
    fi
  done
  ((SECONDS < settle_by)) || break
  sleep 0.5
done
if "$cluster" settled 0; then
  echo "settled $(($(now_ms) - ended_at)) ms after the fault ended"
else
  fail "the cluster did not settle within 120 s of the fault's end"
  "$cluster" timelines >&2 || true
fi
wait_serving 30 any || true
stop_load
stop_sampler
new=$("$cluster" leader || echo none)

# What the clients saw.
requests=$work/requests
span=$(failure_span "$requests" "$event_at")
window_ms=$(span_length "$span")
read -r registrations registered <<<"$(counts "$requests" register)"
read -r logins logged_in <<<"$(counts "$requests" login)"
slowest=$(slowest_ms "$requests")
echo "== $event via $route: leader $leader -> $new"
echo "registrations: $registrations, $registered answered 200; logins: $logins, $logged_in answered 200"
if [[ -n $span ]]; then
  echo "error window: $window_ms ms (failures from ${span% *} to ${span#* } ms after the event)"
else
  echo "error window: none (no request failed)"
fi
echo "slowest request: $slowest ms"
# A request's database work is bounded by DATABASE_TIMEOUT; a registration hashes its password
# first, which takes up to about a second when the four registering clients hash at once on these
# two cores beside the three database hosts (11.2 s was the longest seen).
((slowest <= (database_timeout_s + 2) * 1000)) || fail "a request took $slowest ms"
if [[ -n $leader_lost ]] && ((window_ms > (ttl_s + loop_wait_s + 5) * 1000)); then
  fail "the error window ($window_ms ms) is over ttl + loop_wait + 5 s"
fi
if [[ -n $leader_stays && $new != "$leader" ]]; then
  fail "the leader moved from $leader to $new: a needless failover"
fi
late=$(failed_at_end "$requests" 3)
((late == 0)) || fail "$late requests failed in the last 3 s: the service did not recover"

# What an operator saw.
not_ready=$(not_ready_span "$work/observed.log" "$event_at")
if [[ -n $not_ready ]]; then
  echo "/ready: not 200 from ${not_ready% *} to ${not_ready#* } ms after the event"
else
  echo "/ready: 200 throughout"
fi
echo "authsvc_db_statements_failed_total grew by $(statements_failed "$work/observed.log")"
echo "records during the event (count, text without the time and numbers):"
tail -n +$((records_before + 1)) "$work/service.log" | sed -E 's/\x1b\[[0-9;]*m//g' |
  { grep -E '^[0-9]{4}/' || true; } | cut -d' ' -f3- | sed -E 's/[0-9]+/N/g' |
  sort | uniq -c | sort -rn | head -n 8 | sed 's/^/  /'

# The watchdogs: the longest wait between two keepalives of a leader, against the reset after
# ttl - safety_margin; a reset anywhere but in the frozen leader's host is a fault.
for m in 1 2 3; do
  gap=$(sed -n 's/.*a keepalive \([0-9.]*\) s after the one before.*/\1/p' "$work/db$m/watchdog.log" | sort -n | tail -n 1)
  [[ -z $gap ]] || echo "db$m's watchdog: keepalives up to $gap s apart"
  if [[ -s $work/db$m/watchdog.fired ]] && ! [[ -n $leader_lost && $m == "$n" ]]; then
    fail "db$m's watchdog reset its host"
  fi
done

# Never two writable primaries.
overlap=$(writable_overlap "$work/primaries.log" "$event_at")
if [[ -n $overlap ]]; then
  read -r rounds first last members <<<"$overlap"
  fail "two writable primaries ($members) in $rounds rounds, from $first to $last ms after the event"
else
  echo "writable primaries: never more than one ($(wc -l <"$work/primaries.log") rounds)"
fi

# Every registration answered 200 is on the leader, once; every member holds the same rows once the
# standbys have replayed what the leader wrote.
PGPASSWORD=$password psql -h "10.78.0.1${new#db}" -U authsvc -d authsvc -Atc \
  "SELECT email FROM users WHERE email LIKE 'r%@ha.test'" | sort >"$work/stored" || true
awk '$3 == 200 && $4 == "register" { print $5 }' "$requests" | sort >"$work/acknowledged"
lost=$(comm -23 "$work/acknowledged" "$work/stored" | wc -l)
twice=$(uniq -d "$work/stored" | wc -l)
echo "registrations acknowledged $(wc -l <"$work/acknowledged"), stored $(wc -l <"$work/stored"), lost $lost, stored twice $twice"
((lost == 0)) || fail "$lost acknowledged registrations are not on the leader"
((twice == 0)) || fail "$twice registrations stored twice"
member_rows() {  # N: a checksum of the member's accounts
  PGPASSWORD=$password PGCONNECT_TIMEOUT=2 timeout 5 psql -h "10.78.0.1$1" -U authsvc -d authsvc -XAtc \
    "SELECT count(*) || ' ' || md5(coalesce(string_agg(email, ',' ORDER BY email), '')) FROM users" 2>/dev/null
}
members_agree() { (($(for m in 1 2 3; do member_rows "$m" || echo "db$m no answer"; done | sort -u | wc -l) == 1)); }
agree_by=$((SECONDS + 15))
until members_agree || ((SECONDS >= agree_by)); do sleep 0.5; done
if members_agree; then
  echo "members agree: $(member_rows 1)"
else
  fail "the members hold different rows: $(for m in 1 2 3; do echo -n "db$m $(member_rows "$m"); "; done)"
fi

# The old leader back as a standby after its host was killed or cut off: a switchover back to it
# works.
if [[ ($event == kill-leader || $event == cut-leader) && $new != "$leader" ]]; then
  if "$cluster" switch-to "$n" "$work"; then
    echo "switched back to $leader"
  else
    fail "the switchover back to $leader failed"
  fi
fi
if ((failures > 0)); then
  echo "the service's last records:" >&2
  tail -n 20 "$work/service.log" >&2
  exit 1
fi
