# shellcheck shell=bash
# Sourced by failover_test.sh: the two ways the service's connections find the leader. Needs $work,
# $password, $source_dir and a running cluster (cluster.sh up).
#   multihost  DATABASE_URL names every member, with target_session_attrs=read-write
#   haproxy    PgBouncer (deploy/pgbouncer.ini) -> HAProxy (deploy/patroni/haproxy.cfg, by
#              Patroni's GET /primary) -> the leader; DATABASE_URL names PgBouncer
# start_route ROUTE sets database_url and starts what the route needs as background jobs.
# shellcheck disable=SC2154,SC2034  # inputs set by the test; database_url read by it

members=(10.78.0.11 10.78.0.12 10.78.0.13)

start_route() {  # ROUTE
  case "$1" in
    multihost)
      local hosts
      hosts=$(printf '%s:5432,' "${members[@]}")
      database_url="postgres://authsvc:$password@${hosts%,}/authsvc?target_session_attrs=read-write&connect_timeout=2"
      ;;
    haproxy)
      start_haproxy && start_pgbouncer || return 1
      database_url="postgres://authsvc:$password@127.0.0.1:6432/authsvc?default_query_exec_mode=exec"
      ;;
    *) echo "unknown route $1" >&2; return 2 ;;
  esac
}

start_haproxy() {
  PATRONI_DB1=${members[0]} PATRONI_DB2=${members[1]} PATRONI_DB3=${members[2]} \
    PATRONI_LISTEN=127.0.0.1:5000 HAPROXY_STATS_SOCKET=$work/haproxy.sock \
    haproxy -db -f "$source_dir/deploy/patroni/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  # Until its first checks, HAProxy counts every member as up.
  local _
  for _ in $(seq 50); do
    [[ $(haproxy_servers_up) == 1 ]] && return 0
    sleep 0.2
  done
  echo "HAProxy does not lead to the leader alone:" >&2
  cat "$work/haproxy.log" >&2
  return 1
}

# How many members HAProxy sends connections to, from its stats socket.
haproxy_servers_up() {
  python3 - "$work/haproxy.sock" <<'EOF' 2>/dev/null
import socket, sys
with socket.socket(socket.AF_UNIX) as admin:
    admin.connect(sys.argv[1])
    admin.sendall(b"show stat\n")
    stats = b"".join(iter(lambda: admin.recv(65536), b"")).decode()
rows = [line.split(",") for line in stats.splitlines() if line.startswith("postgres,db")]
print(sum(row[17] == "UP" for row in rows))
EOF
}

start_pgbouncer() {
  local secret
  # PgBouncer checks the service's password against the role's SCRAM secret, and logs in with it.
  secret=$(PGPASSWORD=$password psql -h 127.0.0.1 -p 5000 -U postgres -d postgres -Atc \
    "SELECT rolpassword FROM pg_authid WHERE rolname = 'authsvc'") || return 1
  AUTHSVC_SCRAM_SECRET=$secret PGBOUNCER_ADMIN_PASSWORD=$password \
    envsubst <"$source_dir/deploy/userlist.txt" >"$work/userlist.txt"
  AUTHSVC_DB=authsvc POSTGRES_HOST=127.0.0.1 POSTGRES_PORT=5000 PGBOUNCER_LISTEN=127.0.0.1 \
    PGBOUNCER_PORT=6432 PGBOUNCER_AUTH_TYPE=scram-sha-256 PGBOUNCER_AUTH_FILE=$work/userlist.txt \
    envsubst <"$source_dir/deploy/pgbouncer.ini" >"$work/pgbouncer.ini"
  chown postgres: "$work/userlist.txt" "$work/pgbouncer.ini"
  chmod 0600 "$work/userlist.txt"
  pgbouncer -u postgres "$work/pgbouncer.ini" >"$work/pgbouncer.log" 2>&1 &
  local _
  for _ in $(seq 50); do
    PGCONNECT_TIMEOUT=1 pg_isready -q -h 127.0.0.1 -p 6432 -d authsvc && return 0
    sleep 0.2
  done
  echo "PgBouncer did not start:" >&2
  cat "$work/pgbouncer.log" >&2
  return 1
}
