#!/usr/bin/env bash
# The database hosts of deploy/patroni at a small scale, for the HA tests: three network
# namespaces authsvc-db1..3 (10.78.0.11-13; this namespace is 10.78.0.1, where the service runs),
# each running an etcd member and a Patroni member with its PostgreSQL 15, from the shipped
# templates with their placeholders filled in, their data and logs under WORK/dbN.
#
#   cluster.sh up WORK          make the network, start every member, wait for a leader, its
#                               synchronous standby and a third member
#   cluster.sh down WORK        stop everything and remove the network
#   cluster.sh start N WORK     start member N's etcd and Patroni again
#   cluster.sh kill N WORK      SIGKILL every process of host N (etcd, Patroni, PostgreSQL)
#   cluster.sh kill-etcd N WORK SIGKILL host N's etcd only
#   cluster.sh kill-postgres N WORK  SIGKILL host N's PostgreSQL only (Patroni stays)
#   cluster.sh cut N / heal N   take host N's link down (a partition) or up again
#   cluster.sh leader           the leader's member name (db1, db2, db3), from Patroni's REST API
#   cluster.sh healthy [SECONDS]  wait for the state `up` waits for (default 60 s)
#   cluster.sh role N           member N's role in Patroni's view (leader, sync_standby, replica)
#   cluster.sh switch-to N WORK a planned switchover to member N, whichever replica it is
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
topology=$source_dir/tests/deploy/topology.sh
subnet=10.78.0
password=ha-test-password  # every role's, in the throwaway cluster only

address() { echo "$subnet.$((10 + $1))"; }
in_host() { local n=$1; shift; ip netns exec "authsvc-db$n" "$@"; }

start_member() {  # N WORK
  local n=$1 dir=$2/db$1 initial="" etcd_hosts="" m
  for m in 1 2 3; do
    initial+="${initial:+,}etcd$m=http://$(address "$m"):2380"
    etcd_hosts+="${etcd_hosts:+,}$(address "$m"):2379"
  done
  mkdir -p "$dir"
  chown postgres: "$dir"
  HOST_ADDRESS=$(address "$n") ETCD_NAME=etcd$n ETCD_INITIAL_CLUSTER=$initial \
    envsubst <"$source_dir/deploy/patroni/etcd.conf.yml" |
    sed "s|^data-dir: .*|data-dir: $dir/etcd|" >"$dir/etcd.yml"
  in_host "$n" setsid etcd --config-file "$dir/etcd.yml" >>"$dir/etcd.log" 2>&1 &
  echo $! >"$dir/etcd.pid"
  MEMBER_NAME=db$n HOST_ADDRESS=$(address "$n") ETCD_HOSTS=$etcd_hosts \
    DATABASE_NETWORK=$subnet.0/24 SERVICE_NETWORK=$subnet.1/32 \
    SUPERUSER_PASSWORD=$password REPLICATION_PASSWORD=$password REWIND_PASSWORD=$password RESTAPI_PASSWORD=$password \
    AUTHSVC_PASSWORD=$password envsubst <"$source_dir/deploy/patroni/patroni.yml" |
    sed "s|/etc/patroni/post_bootstrap.sh|$source_dir/deploy/patroni/post_bootstrap.sh|" \
      >"$dir/patroni.yml"
  chown postgres: "$dir/patroni.yml"
  chmod 0600 "$dir/patroni.yml"
  # Each host has a socket directory of its own, as separate machines would.
  # shellcheck disable=SC2016  # expanded by the inner shell
  (cd / && in_host "$n" setsid unshare --mount bash -c '
      mount -t tmpfs -o mode=2775,uid=postgres,gid=postgres tmpfs /run/postgresql &&
      exec runuser -u postgres -- env PATRONI_POSTGRESQL_DATA_DIR="$0/data" patroni "$0/patroni.yml"
    ' "$dir" >>"$dir/patroni.log" 2>&1 &
   echo $! >"$dir/patroni.pid")
}

# Every process in host N's namespace.
host_pids() { ip netns pids "authsvc-db$1" 2>/dev/null || true; }

# Patroni's view of the cluster, from the first member that answers.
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

until_true() {  # SECONDS COMMAND...: runs COMMAND each second until it succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 1
  done
}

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
is_role() { [[ $(role "$1" 2>/dev/null) == "$2" ]]; }

command=${1:?usage: $0 up|down|start|kill|kill-etcd|kill-postgres|cut|heal|leader ...}
case "$command" in
  up)
    work=${2:?}
    "$topology" up 3 db "$subnet"
    for n in 1 2 3; do start_member "$n" "$work"; done
    until_true 120 healthy || { echo "the cluster did not come up within 120 s" >&2; exit 1; }
    ;;
  down)
    for n in 1 2 3; do host_pids "$n" | xargs -r kill -KILL; done
    # And by their files, in case a namespace is gone already.
    pkill -KILL -f -- "${2:?}/db" || true
    "$topology" down 3 db "$subnet"
    ;;
  start) start_member "${2:?}" "${3:?}" ;;
  kill) host_pids "${2:?}" | xargs -r kill -KILL ;;
  kill-etcd) kill -KILL "$(cat "${3:?}/db${2:?}/etcd.pid")" ;;
  kill-postgres)
    pkill -KILL -f "^/usr/lib/postgresql/15/bin/postgres -D ${3:?}/db${2:?}/data" ;;
  cut) ip link set "asv-db-v${2:?}" down ;;
  heal) ip link set "asv-db-v${2:?}" up ;;
  leader) leader ;;
  healthy) until_true "${2:-60}" healthy ;;
  role) role "${2:?}" ;;
  switch-to) switch_to "${2:?}" "${3:?}" ;;
  *) echo "unknown command $command" >&2; exit 2 ;;
esac
