#!/usr/bin/env bash
# The replicas' network for the deployment test. In the current network namespace: a bridge with
# 10.77.0.1/24; per replica N a network namespace "authsvc-replicaN" joined to the bridge by a
# veth pair whose inner end, eth0, holds 10.77.0.(10+N)/24. These addresses exist only inside the
# namespaces the test made; nothing is routed anywhere else.
#
#   topology.sh up COUNT     make it (after removing what a previous run may have left)
#   topology.sh down COUNT   remove it; quiet about parts that are already gone
set -euo pipefail
command=${1:?usage: $0 up|down COUNT}
count=${2:?usage: $0 up|down COUNT}

bridge=authsvc-br
down() {
  for n in $(seq 1 "$count"); do
    ip netns del "authsvc-replica$n" 2>/dev/null || true  # its veth pair goes with it
  done
  ip link del "$bridge" 2>/dev/null || true
}

case "$command" in
  up)
    down
    ip link add "$bridge" type bridge
    ip addr add 10.77.0.1/24 dev "$bridge"
    ip link set "$bridge" up
    for n in $(seq 1 "$count"); do
      ns=authsvc-replica$n
      ip netns add "$ns"
      ip link add "authsvc-v$n" type veth peer name eth0 netns "$ns"
      ip link set "authsvc-v$n" master "$bridge" up
      ip -n "$ns" addr add "10.77.0.$((10 + n))/24" dev eth0
      ip -n "$ns" link set eth0 up
      ip -n "$ns" link set lo up
    done
    ;;
  down) down ;;
  *) echo "usage: $0 up|down COUNT" >&2; exit 2 ;;
esac
