#!/usr/bin/env bash
# A PostgreSQL cluster of the project's own, on 127.0.0.1 and a free port, with trust
# authentication (for a throwaway or local development cluster only).
#
#   scripts/pg.sh start DIR [-c name=value ...]   start (initialising DIR on first use); prints the URL
#   scripts/pg.sh stop DIR [MODE]                 stop it (pg_ctl's shutdown mode, default fast;
#                                                 immediate simulates a crash)
#   scripts/pg.sh url DIR                         print the URL of a running cluster
#
# PostgreSQL refuses to run as root, so as root the cluster runs as the `postgres` user.
# The server log is DIR/server.log.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
command=${1:?usage: $0 start|stop|url DIR}
dir=${2:?usage: $0 start|stop|url DIR}
shift 2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# From / (every path given is absolute): the caller's directory may be one that postgres cannot
# enter, such as a clone under /root.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

url() { echo "postgres://postgres@127.0.0.1:$(cat "$dir/port")/postgres"; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port below the kernel's range for outgoing connections, so that busy clients (the tests open
# thousands of connections) cannot hold it already.
free_port() {
  local port first_ephemeral
  read -r first_ephemeral _ < /proc/sys/net/ipv4/ip_local_port_range
  for port in $(shuf -i 10000-$((first_ephemeral - 1)) -n 100); do
    if port_free "$port"; then echo "$port"; return; fi
  done
  echo "no free port found" >&2; return 1
}

case "$command" in
  start)
    [[ $(id -u) -eq 0 ]] && chown postgres: "$dir"
    if [[ ! -f "$dir/data/PG_VERSION" ]]; then
      as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
    fi
    if as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then url; exit 0; fi
    options=(-c listen_addresses=127.0.0.1 -c unix_socket_directories="$dir" -c fsync=off
             -c max_connections=500 "$@")
    # A restarted cluster keeps its port, and so its URL, while the port is free.
    previous=$(cat "$dir/port" 2>/dev/null || true)
    for attempt in 1 2 3; do
      if [[ $attempt -eq 1 && -n $previous ]] && port_free "$previous"; then
        port=$previous
      else
        port=$(free_port)
      fi
      echo "$port" > "$dir/port"
      if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
           -o "-p $port $(printf '%q ' "${options[@]}")" start >/dev/null; then
        url; exit 0
      fi
    done
    echo "PostgreSQL did not start; see $dir/server.log" >&2
    tail -n 20 "$dir/server.log" >&2 || true
    exit 1
    ;;
  stop)
    [[ -f "$dir/data/PG_VERSION" ]] || exit 0
    as_owner "$bin/pg_ctl" -D "$dir/data" -m "${1:-fast}" -w stop >/dev/null 2>&1 || true
    ;;
  url) url ;;
  *) echo "usage: $0 start|stop|url DIR" >&2; exit 2 ;;
esac
