# shellcheck shell=bash
# Set-up and teardown for bench/run: the throwaway PostgreSQL, the service and nginx, the
# open-file limit, and cleanup, which removes everything started, also on failure or Ctrl-C.
#
# Sourced by bench/run, which sets the variables this uses but does not assign.
# shellcheck disable=SC2154

# On exit, whatever the status (bench/run sets the traps): ends the processes this script started
# (helper_pid may hold several), stops PostgreSQL, keeps the service's logs beside the table and
# removes $tmp.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in $helper_pid $nginx_pid $service_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $helper_pid $nginx_pid $service_pid; do wait "$pid" 2>/dev/null || true; done
  "$root/scripts/pg.sh" stop "$tmp/pg" || true
  # The service's own records and statement log stay beside the table for a look afterwards.
  mkdir -p "$results"
  for log in service.out service.err; do [[ -f $tmp/$log ]] && cp "$tmp/$log" "$results/"; done
  if [[ $status -eq 130 || $status -eq 143 ]]; then
    echo "bench: interrupted" >&2
  elif [[ $status -ne 0 && -f $tmp/service.err ]]; then
    echo "bench: failed; the service's standard error ended with:" >&2
    tail -n 20 "$tmp/service.err" >&2 || true
  fi
  rm -rf "$tmp"
  exit "$status"
}

free_port() {
  local port
  for port in $(shuf -i 20000-30999 -n 100); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  fail "no free port found"
}

wait_for_http() {  # URL PID
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The service in its own working directory (no developer's .env) with only the settings it needs;
# with an argument, under that open-file limit (soft and hard alike, so it cannot raise it).
# shellcheck disable=SC2120  # the hostile section passes one
start_service() {  # [OPEN_FILES]
  local files=${1:-}
  if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then fail "port 8080 is already taken"; fi
  (cd "$tmp" && { [[ -z $files ]] || ulimit -n "$files"; } &&
    exec env -i PATH="$PATH" JWT_KEY="$jwt_key" DATABASE_URL="$database_url" \
      HASH_QUEUE_LIMIT="${queue_limit_ms}ms" \
      "$service" >>"$tmp/service.out" 2>>"$tmp/service.err") &
  service_pid=$!
  wait_for_http http://127.0.0.1:8080/api/v1/health "$service_pid" ||
    fail "the service did not come up"
}

stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

start_nginx() {
  nginx_port=$(free_port)
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/health { return 200 "ok"; }
  }
}
EOF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" -g 'daemon off;' &
  nginx_pid=$!
  wait_for_http "http://127.0.0.1:$nginx_port/api/v1/health" "$nginx_pid" ||
    fail "nginx did not come up"
}

# The idle-connection client holds one descriptor per connection; the service raises its own
# soft limit to the hard limit at start. Sets idle_count, the connections the memory section
# holds, and fd_note, which says how.
raise_open_file_limit() {
  hard_limit=$(ulimit -Hn)
  if [[ $hard_limit != unlimited && $hard_limit -lt $((idle_target + 100)) ]]; then
    ulimit -Hn $((idle_target + 100)) 2>/dev/null || true
    hard_limit=$(ulimit -Hn)
  fi
  ulimit -Sn "$hard_limit"
  idle_count=$idle_target
  if [[ $hard_limit != unlimited && $hard_limit -lt $((idle_target + 100)) ]]; then
    idle_count=$((hard_limit - 100))
  fi
  fd_note="open-file limit: soft raised to the hard limit ($hard_limit) for this script and its children (idle_connections holds one descriptor per connection); the service raises its own soft limit to the hard limit at start"
  if [[ $idle_count -lt $idle_target ]]; then
    fd_note+="; the hard limit could not be raised, so $idle_count connections were held instead of $idle_target"
  fi
}

# The accounts the login runs use, registered through the service by set_up.
password="correct horse battery"
login_accounts=32

# PostgreSQL with an empty database, the service on it, nginx, and the login accounts.
set_up() {
  local base_url n
  progress "starting PostgreSQL, the service and nginx in $tmp"
  base_url=$("$root/scripts/pg.sh" start "$tmp/pg")
  psql "$base_url" -qc "CREATE DATABASE bench"
  database_url="${base_url%/postgres}/bench"
  jwt_key=$(head -c 32 /dev/urandom | base64)
  # shellcheck disable=SC2034  # write_table prints it
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  start_service
  start_nginx
  for n in $(seq "$login_accounts"); do
    curl -sf -o /dev/null -X POST http://127.0.0.1:8080/user/register \
      -d "{\"Name\":\"Bench\",\"Email\":\"login$n@bench.test\",\"Password\":\"$password\"}" ||
      fail "registering login$n failed"
  done
  curl -sf -o /dev/null -X POST http://127.0.0.1:8080/user/login \
    -d "{\"Email\":\"login1@bench.test\",\"Password\":\"$password\"}" || fail "a first login failed"
}
