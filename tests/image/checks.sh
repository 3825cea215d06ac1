# shellcheck shell=bash
# Sourced by the image tests: checks of a service listening on 127.0.0.1:8080 with its metrics on
# 127.0.0.1:9464, and of its process as the system sees it. Each failed check calls fail, which
# counts it in `failures`.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Waits up to 30 s for /ready to answer 200 (the service is up and reaches its database).
wait_ready() {
  local _
  for _ in $(seq 300); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -m 1 http://127.0.0.1:9464/ready) == 200 ]] &&
      return 0
    sleep 0.1
  done
  return 1
}

metric() {  # NAME: its sample's value on /metrics
  curl -s -m 5 http://127.0.0.1:9464/metrics | awk -v name="$1" '$1 == name { print $2 }'
}

# HS256 signature of a token, checked with the key in KEY_FILE (its bytes less one line feed).
token_verifies() {  # TOKEN KEY_FILE
  local key_hex expected
  key_hex=$(printf '%s' "$(cat "$2")" | od -An -v -tx1 | tr -d ' \n')
  expected=$(printf '%s' "${1%.*}" |
    openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key_hex" -binary | base64 -w0 |
    tr '+/' '-_' | tr -d '=')
  [[ -n $expected && $expected == "${1##*.}" ]]
}

# Health, then a registration and a login of a new account, each 200, with tokens signed by the
# key in KEY_FILE.
check_accounts() {  # KEY_FILE NAME
  local email="$2@image.test" status reply token route body
  status=$(curl -s -o /dev/null -w '%{http_code}' -m 5 http://127.0.0.1:8080/api/v1/health)
  [[ $status == 200 ]] || fail "health answered $status"
  for route in register login; do
    body="{\"Name\":\"$2\",\"Email\":\"$email\",\"Password\":\"image test\"}"
    [[ $route == login ]] && body="{\"Email\":\"$email\",\"Password\":\"image test\"}"
    reply=$(curl -s -i -m 10 -X POST "http://127.0.0.1:8080/user/$route" -d "$body" | tr -d '\r')
    status=$(head -n 1 <<<"$reply" | cut -d ' ' -f 2)
    [[ $status == 200 ]] || { fail "$route answered: $(head -n 1 <<<"$reply") $(tail -n 1 <<<"$reply")"; continue; }
    token=$(sed -n 's/^Set-Cookie: token=\([^;]*\);.*/\1/p' <<<"$reply")
    token_verifies "$token" "$1" || fail "$route: the token does not verify with the key file"
  done
  [[ $(curl -s -o /dev/null -w '%{http_code}' -m 5 http://127.0.0.1:9464/metrics) == 200 ]] ||
    fail "/metrics does not answer 200"
}

# The process runs as user and group 10001, with no capabilities and no way to gain privileges,
# on a read-only root.
check_process() {  # PID
  local status
  status=$(cat "/proc/$1/status")
  grep -qP '^Uid:\t10001\t10001\t10001\t10001$' <<<"$status" ||
    fail "user: $(grep ^Uid: <<<"$status")"
  grep -qP '^Gid:\t10001\t10001\t10001\t10001$' <<<"$status" ||
    fail "group: $(grep ^Gid: <<<"$status")"
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -qP "^$field:\t0{16}$" <<<"$status" || fail "capabilities: $(grep "^$field:" <<<"$status")"
  done
  grep -qP '^NoNewPrivs:\t1$' <<<"$status" || fail "$(grep ^NoNewPrivs: <<<"$status")"
  local root_options
  root_options=$(awk '$5 == "/" { print $6 }' "/proc/$1/mountinfo")
  [[ $root_options == ro,* || $root_options == ro ]] ||
    fail "the root file system is mounted $root_options"
}

# The service sizes itself to CORES: that many hashing threads, and as many event loops (the
# first runs on the main thread, the others on threads named http-1, http-2, ...).
check_threads() {  # PID CORES
  local names
  names=$(cat "/proc/$1"/task/*/comm)
  local bcrypt http
  bcrypt=$(grep -c '^bcrypt-' <<<"$names" || true)
  http=$(grep -c '^http-' <<<"$names" || true)
  [[ $bcrypt == "$2" ]] || fail "$bcrypt hashing threads for $2 cores"
  [[ $http == $(($2 - 1)) ]] || fail "$((http + 1)) event loops for $2 cores"
}
