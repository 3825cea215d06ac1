#!/usr/bin/env bash
# The hosts' network for the deployment tests. In the current network namespace: a bridge with
# SUBNET.1/24; per host N a network namespace "authsvc-KINDN" joined to the bridge by a veth pair
# whose outer end is "asv-KIND-vN" (on the bridge; setting it down cuts the host off) and whose
# inner end, eth0, holds SUBNET.(10+N)/24. These addresses exist only inside the namespaces the
# test made; nothing is routed anywhere else.
#
#   topology.sh up COUNT [KIND SUBNET]     make it (after removing what a previous run may have
#                                          left); KIND defaults to replica, SUBNET to 10.77.0
#   topology.sh down COUNT [KIND SUBNET]   remove it; quiet about parts that are already gone
set -euo pipefail
command=${1:?usage: $0 up|down COUNT [KIND SUBNET]}
count=${2:?usage: $0 up|down COUNT [KIND SUBNET]}
kind=${3:-replica}
subnet=${4:-10.77.0}

bridge=asv-br-$kind  # interface names hold 15 characters
down() {
  for n in $(seq 1 "$count"); do
    ip netns del "authsvc-$kind$n" 2>/dev/null || true  # its veth pair goes with it
  done
  ip link del "$bridge" 2>/dev/null || true
}

case "$command" in
  up)
    down
    ip link add "$bridge" type bridge
    ip addr add "$subnet.1/24" dev "$bridge"
    ip link set "$bridge" up
    for n in $(seq 1 "$count"); do
      ns=authsvc-$kind$n
      ip netns add "$ns"
      ip link add "asv-$kind-v$n" type veth peer name eth0 netns "$ns"
      ip link set "asv-$kind-v$n" master "$bridge" up
      ip -n "$ns" addr add "$subnet.$((10 + n))/24" dev eth0
      ip -n "$ns" link set eth0 up
      ip -n "$ns" link set lo up
    done
    ;;
  down) down ;;
  *) echo "usage: $0 up|down COUNT [KIND SUBNET]" >&2; exit 2 ;;
esac
