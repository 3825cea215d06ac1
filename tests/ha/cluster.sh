#!/usr/bin/env bash
# The database hosts of deploy/patroni at a small scale, for the HA tests: three network
# namespaces authsvc-db1..3 (10.78.0.11-13; this namespace is 10.78.0.1, where the service runs),
# each running an etcd member and a Patroni member with its PostgreSQL 15, from the shipped
# templates with their placeholders filled in, their data and logs under WORK/dbN.
#
# Every fault is done to the real process, found by its own PID (never a shell's `$!`), and proven
# before the command returns: a killed process is gone, a frozen one is stopped, a cut link has
# dropped packets. A command whose fault did not happen fails.
#
#   cluster.sh up WORK               make the network, start every member, wait until settled
#   cluster.sh down WORK             stop everything and remove the network
#   cluster.sh start N WORK          start host N again after it was killed or reset: its
#                                    watchdog, etcd and Patroni
#   cluster.sh start-etcd N WORK     start host N's etcd again
#   cluster.sh kill N WORK           SIGKILL every process of host N (etcd, Patroni, PostgreSQL,
#                                    and its watchdog)
#   cluster.sh kill-etcd N WORK      SIGKILL host N's etcd only
#   cluster.sh kill-postgres N WORK  SIGKILL host N's postmaster only (Patroni stays)
#   cluster.sh freeze N WORK         SIGSTOP host N's Patroni (its PostgreSQL runs on)
#   cluster.sh thaw N WORK           SIGCONT it
#   cluster.sh cut N                 drop every packet on host N's link (the host goes silent)
#   cluster.sh cut-etcd N            drop only etcd's traffic on host N's link (ports 2379, 2380)
#   cluster.sh heal N                remove either cut
#   cluster.sh dropped N             packets dropped so far by host N's cut
#   cluster.sh alive N WORK          whether host N has any process left
#   cluster.sh leader                the leader's member name (db1, db2, db3), from Patroni's REST API
#   cluster.sh healthy [SECONDS]     wait until the leader streams to both standbys (default 60 s)
#   cluster.sh settled [SECONDS]     wait until healthy and one timeline history on every member
#   cluster.sh timelines             each member's timeline and the checksum of its history
#   cluster.sh role N                member N's role in Patroni's view (leader, sync_standby, replica)
#   cluster.sh switch-to N WORK      a planned switchover to member N, whichever replica it is
#   cluster.sh sql N SQL             run SQL on member N as the superuser (1 s to connect, 3 s in all)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
topology=$source_dir/tests/deploy/topology.sh
subnet=10.78.0
password=ha-test-password  # every role's, in the throwaway cluster only

address() { echo "$subnet.$((10 + $1))"; }
in_host() { local n=$1; shift; ip netns exec "authsvc-db$n" "$@"; }

until_true() {  # SECONDS COMMAND...: runs COMMAND every half second until it succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

# --- starting a host ----------------------------------------------------------------------------

etcd_config() {  # N DIR
  local n=$1 initial="" m
  for m in 1 2 3; do initial+="${initial:+,}etcd$m=http://$(address "$m"):2380"; done
  HOST_ADDRESS=$(address "$n") ETCD_NAME=etcd$n ETCD_INITIAL_CLUSTER=$initial \
    envsubst <"$source_dir/deploy/patroni/etcd.conf.yml" |
    sed "s|^data-dir: .*|data-dir: $2/etcd|" >"$2/etcd.yml"
}

# The shipped member with its placeholders filled in; two things differ on the test hosts: the
# bootstrap script is a copy beside the member's files (the source tree may be closed to the
# postgres user), and the watchdog device is the test's own (watchdog.py
# behind Patroni's testing driver), since the machine's one watchdog device would be shared by the
# three hosts and, when it fires, would reset the whole machine. HA_WATCHDOG=off runs the members
# without one.
patroni_config() {  # N DIR
  local n=$1 etcd_hosts="" m
  for m in 1 2 3; do etcd_hosts+="${etcd_hosts:+,}$(address "$m"):2379"; done
  MEMBER_NAME=db$n HOST_ADDRESS=$(address "$n") ETCD_HOSTS=$etcd_hosts \
    DATABASE_NETWORK=$subnet.0/24 SERVICE_NETWORK=$subnet.1/32 \
    SUPERUSER_PASSWORD=$password REPLICATION_PASSWORD=$password REWIND_PASSWORD=$password \
    RESTAPI_PASSWORD=$password AUTHSVC_PASSWORD=$password \
    envsubst <"$source_dir/deploy/patroni/patroni.yml" |
    sed -e "s|/etc/patroni/post_bootstrap.sh|$2/post_bootstrap.sh|" \
      -e "s|^\(  *\)device: /dev/watchdog$|\1device: $2/watchdog\n\1driver: testing|" \
      -e "s|^\(  *mode: \)required$|\1${HA_WATCHDOG:-required}|" >"$2/patroni.yml"
  install -m 0755 "$source_dir/deploy/patroni/post_bootstrap.sh" "$2/post_bootstrap.sh"
  chown postgres: "$2/patroni.yml"
  chmod 0600 "$2/patroni.yml"
}

start_etcd() {  # N WORK
  local n=$1 dir=$2/db$1
  # The shell writes its own PID and becomes etcd, so the file names etcd itself.
  # shellcheck disable=SC2016  # expanded by the inner shell
  in_host "$n" bash -c 'echo $$ >"$0"; exec etcd --config-file "$1"' \
    "$dir/etcd.pid" "$dir/etcd.yml" >>"$dir/etcd.log" 2>&1 &
  until_true 5 is_process "$dir/etcd.pid" etcd || { echo "db$n: etcd did not start" >&2; return 1; }
}

start_patroni() {  # N WORK
  local n=$1 dir=$2/db$1
  # Each host has a socket directory of its own, as separate machines would; the shell writes its
  # own PID and becomes Patroni (setpriv and env execute, they do not fork).
  # shellcheck disable=SC2016  # expanded by the inner shell
  (cd / && in_host "$n" unshare --mount --propagation private bash -c '
      mount -t tmpfs -o mode=2775,uid=postgres,gid=postgres tmpfs /run/postgresql &&
      echo $$ >"$0/patroni.pid" &&
      exec setpriv --reuid=postgres --regid=postgres --init-groups \
        env -i HOME=/var/lib/postgresql USER=postgres LOGNAME=postgres PATH=/usr/bin:/bin \
        LANG=C.UTF-8 PATRONI_POSTGRESQL_DATA_DIR="$0/data" PATRONI_POSTGRESQL_PGPASS="$0/pgpass" \
        patroni "$0/patroni.yml"
    ' "$dir" >>"$dir/patroni.log" 2>&1 &)
  until_true 5 is_process "$dir/patroni.pid" patroni || { echo "db$n: Patroni did not start" >&2; return 1; }
}

# The host's watchdog device: a FIFO that Patroni's testing driver writes to, read by watchdog.py,
# which resets the host (kills its every process) when the keepalives stop.
start_watchdog() {  # N WORK
  local n=$1 dir=$2/db$1
  [[ -p $dir/watchdog ]] || mkfifo -m 0600 "$dir/watchdog"
  chown postgres: "$dir/watchdog"
  python3 "$here/watchdog.py" "$dir/watchdog" "$n" >>"$dir/watchdog.log" 2>&1 &
  echo $! >"$dir/watchdog.pid"
}

start_host() {  # N WORK
  local n=$1 dir=$2/db$1
  mkdir -p "$dir"
  chown postgres: "$dir"
  [[ -s $dir/etcd.yml ]] || etcd_config "$n" "$dir"
  patroni_config "$n" "$dir"
  is_process "$dir/watchdog.pid" watchdog.py || start_watchdog "$n" "$2"
  start_etcd "$n" "$2"
  start_patroni "$n" "$2"
}

# --- processes ------------------------------------------------------------------------------------

# Whether the PID in FILE is a live process (not a zombie) that runs NAME: its executable's name,
# or the script its interpreter runs.
is_process() {  # PIDFILE NAME
  local pid state script
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ -n $pid ]] || return 1
  state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ $state != Z ]] || return 1
  script=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | sed -n 2p)
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$2" || ${script##*/} == "$2" ]]
}
gone() { ! is_process "$@"; }
state_of() { awk '{ print $3 }' "/proc/$(cat "$1")/stat"; }
stopped() { [[ $(state_of "$1") == T ]]; }
running() { [[ $(state_of "$1") != T ]]; }

host_pids() { ip netns pids "authsvc-db$1" 2>/dev/null || true; }
no_etcd_on() {  # N: no process of host N is etcd
  local pid
  for pid in $(host_pids "$1"); do [[ $(cat "/proc/$pid/comm" 2>/dev/null) != etcd ]] || return 1; done
}
host_empty() { [[ -z $(host_pids "$1") ]]; }

# The host's watchdog goes with it, as the device of a machine that loses its power does.
kill_host() {  # N WORK
  host_pids "$1" | xargs -r kill -KILL
  kill_process "$2/db$1/watchdog.pid" watchdog.py
  until_true 10 host_empty "$1" || { echo "db$1 still has processes: $(host_pids "$1")" >&2; return 1; }
}

# SIGKILL the process in PIDFILE, which must be NAME, and wait until it is gone.
kill_process() {  # PIDFILE NAME
  is_process "$1" "$2" || { echo "no $2 to kill (pid file $1)" >&2; return 1; }
  kill -KILL "$(cat "$1")"
  until_true 5 gone "$1" "$2" || { echo "$2 ($(cat "$1")) outlived SIGKILL" >&2; return 1; }
}

postmaster_pid() {  # N WORK: the postmaster's PID into a file of its own
  head -n 1 "$2/db$1/data/postmaster.pid" >"$2/db$1/postmaster.pid" 2>/dev/null
}

# --- the network ----------------------------------------------------------------------------------

# A cut is an nftables table in the host's namespace that drops what crosses its link, in both
# directions: the host (or its etcd) goes silent, as a powered-off or firewalled host does; nothing
# is refused. Its counters prove that packets were dropped.
cut_off() {  # N all|etcd
  local match="" chain direction
  [[ $2 == etcd ]] && match="tcp dport { 2379, 2380 }|tcp sport { 2379, 2380 }"
  {
    echo "table inet authsvc_cut {"
    for chain in input output; do
      direction=$([[ $chain == input ]] && echo iifname || echo oifname)
      echo "  chain $chain {"
      echo "    type filter hook $chain priority 0; policy accept;"
      if [[ -z $match ]]; then
        echo "    $direction \"eth0\" counter drop"
      else
        tr '|' '\n' <<<"$match" | sed "s/^/    $direction \"eth0\" /; s/$/ counter drop/"
      fi
      echo "  }"
    done
    echo "}"
  } | in_host "$1" nft -f -
  # Connections under way see the cut as soon as their next packet is dropped.
  until_true 10 has_dropped "$1" || { echo "db$1: the cut dropped nothing in 10 s" >&2; return 1; }
}
heal() { in_host "$1" nft delete table inet authsvc_cut 2>/dev/null || true; }
dropped() {
  in_host "$1" nft list table inet authsvc_cut 2>/dev/null |
    awk '{ for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
}
has_dropped() { (($(dropped "$1") > 0)); }

# --- Patroni's view ---------------------------------------------------------------------------------

cluster_view() {
  local n
  for n in 1 2 3; do
    curl -s -m 1 "http://$(address "$n"):8008/cluster" && return 0
  done
  return 1
}

leader() {
  local n
  for n in 1 2 3; do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -m 1 "http://$(address "$n"):8008/primary") == 200 ]] &&
      { echo "db$n"; return 0; }
  done
  return 1
}

# Whether the leader streams to both other members, one of them synchronously (its view of
# pg_stat_replication, in Patroni's status).
healthy() {
  local name
  name=$(leader) || return 1
  curl -s -m 1 "http://$(address "${name#db}"):8008/patroni" | python3 -c '
import json, sys
standbys = [s for s in json.load(sys.stdin).get("replication", []) if s["state"] == "streaming"]
sys.exit(not (len(standbys) == 2 and any(s["sync_state"] == "sync" for s in standbys)))'
}

# Member N's role in the view of the first member that answers; empty when it is not listed.
role() {  # N
  cluster_view | python3 -c '
import json, sys
for member in json.load(sys.stdin)["members"]:
    if member["name"] == sys.argv[1]:
        print(member["role"])' "db$1"
}
is_role() { [[ $(role "$1" 2>/dev/null) == "$2" ]]; }

sql() {  # N SQL
  PGPASSWORD=$password PGCONNECT_TIMEOUT=1 timeout 3 \
    psql -h "$(address "$1")" -U postgres -d postgres -XAtc "$2" 2>/dev/null
}

# Member N's timeline and the checksum of that timeline's history file: the primary's from the WAL
# it writes, a standby's from the WAL it receives. Two members on one timeline number with
# different histories (each promoted itself) show different checksums.
timeline() {  # N
  sql "$1" "
    SELECT tli || ' ' || CASE WHEN tli = 1 THEN 'none'
                              ELSE md5(pg_read_binary_file('pg_wal/' || lpad(upper(to_hex(tli)), 8, '0') || '.history'))
                         END
    FROM (SELECT CASE WHEN pg_is_in_recovery()
                      THEN (SELECT received_tli FROM pg_stat_wal_receiver WHERE status = 'streaming')
                      ELSE ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int
                 END AS tli) AS t WHERE tli IS NOT NULL"
}
timelines() {
  local n
  for n in 1 2 3; do echo "db$n $(timeline "$n" || true)"; done
}
one_history() {
  local lines
  lines=$(timelines)
  # Every member answered, and all with the same timeline and history.
  ! grep -qE '^db[0-9] *$' <<<"$lines" && (($(cut -d' ' -f2- <<<"$lines" | sort -u | wc -l) == 1))
}
settled() { healthy && one_history; }

# In synchronous mode Patroni hands over to the synchronous standby only. To switch over to the
# other replica, both are made synchronous first (synchronous_node_count 2), and the setting goes
# back to one afterwards.
switch_to() {  # N WORK
  local n=$1 config=$2/db$1/patroni.yml widened=""
  if [[ $(role "$n") != sync_standby ]]; then
    patronictl -c "$config" edit-config --force -s synchronous_node_count=2 >/dev/null
    widened=1
    until_true 60 is_role "$n" sync_standby ||
      { echo "db$n did not become a synchronous standby" >&2; return 1; }
  fi
  patronictl -c "$config" switchover --candidate "db$n" --force >/dev/null
  until_true 60 is_role "$n" leader || { echo "db$n did not take over" >&2; return 1; }
  if [[ -n $widened ]]; then
    patronictl -c "$config" edit-config --force -s synchronous_node_count=1 >/dev/null
  fi
}

command=${1:?usage: $0 up|down|start|kill|freeze|cut|heal|leader|settled ... (see the top of $0)}
case "$command" in
  up)
    work=${2:?}
    "$topology" up 3 db "$subnet"
    for n in 1 2 3; do start_host "$n" "$work"; done
    until_true 120 settled || { echo "the cluster did not settle within 120 s" >&2; exit 1; }
    ;;
  down)
    work=${2:?}
    for n in 1 2 3; do
      heal "$n"
      host_pids "$n" | xargs -r kill -KILL
      [[ -f $work/db$n/watchdog.pid ]] && kill "$(cat "$work/db$n/watchdog.pid")" 2>/dev/null
    done
    "$topology" down 3 db "$subnet"
    ;;
  start) start_host "${2:?}" "${3:?}" ;;
  start-etcd) start_etcd "${2:?}" "${3:?}" ;;
  kill) kill_host "${2:?}" "${3:?}" ;;
  kill-etcd)
    kill_process "${3:?}/db${2:?}/etcd.pid" etcd
    until_true 5 no_etcd_on "$2" || { echo "db$2 still runs etcd" >&2; exit 1; } ;;
  kill-postgres)
    postmaster_pid "${2:?}" "${3:?}" || { echo "db$2: no postmaster.pid" >&2; exit 1; }
    kill_process "$3/db$2/postmaster.pid" postgres ;;
  freeze)
    pidfile=${3:?}/db${2:?}/patroni.pid
    is_process "$pidfile" patroni || { echo "db$2: no Patroni to freeze" >&2; exit 1; }
    kill -STOP "$(cat "$pidfile")"
    until_true 5 stopped "$pidfile" || { echo "db$2: Patroni did not stop" >&2; exit 1; } ;;
  thaw)
    pidfile=${3:?}/db${2:?}/patroni.pid
    is_process "$pidfile" patroni || { echo "db$2: no Patroni to resume" >&2; exit 1; }
    kill -CONT "$(cat "$pidfile")"
    until_true 5 running "$pidfile" || { echo "db$2: Patroni did not resume" >&2; exit 1; } ;;
  cut) cut_off "${2:?}" all ;;
  cut-etcd) cut_off "${2:?}" etcd ;;
  heal) heal "${2:?}" ;;
  dropped) dropped "${2:?}" ;;
  alive) ! host_empty "${2:?}" ;;
  leader) leader ;;
  healthy) until_true "${2:-60}" healthy ;;
  settled) until_true "${2:-60}" settled ;;
  timelines) timelines ;;
  role) role "${2:?}" ;;
  switch-to) switch_to "${2:?}" "${3:?}" ;;
  sql) sql "${2:?}" "${3:?}" ;;
  *) echo "unknown command $command" >&2; exit 2 ;;
esac
