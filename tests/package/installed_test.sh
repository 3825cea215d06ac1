#!/usr/bin/env bash
# Inside isolated_root.sh: the package as an operator meets it, twice.
# 1. On this machine as it is (systemd is not PID 1): installs it, checks what it put where and that
#    the unit is enabled, runs the installed service the way its unit says (ExecStart= with
#    EnvironmentFile=, filled in with a key and the test's PostgreSQL), registers and logs in over
#    HTTP, installs it again over the edited environment file (which stays), and purges it.
# 2. With a stand-in for a running systemd: installing starts nothing, an upgrade restarts the
#    service if it runs, removing stops it first; purged again.
# Usage: installed_test.sh DEB VERSION PG_SOCKET_DIR PG_PORT
set -euo pipefail
deb=${1:?usage: $0 DEB VERSION PG_SOCKET_DIR PG_PORT}
version=${2:?} pg_dir=${3:?} pg_port=${4:?}

# Installing anywhere but in a throwaway root would change the machine itself.
if [[ $(findmnt -n -o FSTYPE /) != overlay ]]; then
  echo "/ is not the throwaway overlay: refusing to install" >&2
  exit 1
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

unit=/lib/systemd/system/authsvc.service
env_file=/etc/authsvc/authsvc.env
wants=/etc/systemd/system/multi-user.target.wants/authsvc.service
key=package-test-signing-key

dpkg_do() {  # dpkg_do WHAT DPKG_ARGS...: stops the test when dpkg fails
  dpkg "${@:2}" > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "$1"; exit 1; }
}

check_installed() {
  local path mode got
  # Path, mode and owner of what an operator relies on.
  while read -r path mode; do
    got=$(stat -c '%a %U:%G' "$path" 2>/dev/null) || { fail "$path is missing"; continue; }
    [[ $got == "$mode root:root" ]] || fail "$path: $got, expected $mode root:root"
  done <<'PATHS'
/usr/sbin/authsvc 755
/lib/systemd/system/authsvc.service 644
/etc/authsvc/authsvc.env 600
/usr/share/man/man8/authsvc.8.gz 644
/usr/share/doc/authsvc/copyright 644
/usr/share/doc/authsvc/examples/haproxy.cfg 644
/usr/share/doc/authsvc/examples/pgbouncer.ini 644
/usr/share/doc/authsvc/examples/userlist.txt 644
/usr/share/doc/authsvc/examples/prometheus.yml 644
/usr/share/doc/authsvc/examples/alerts.yml 644
PATHS
  [[ $(dpkg-query -W -f='${Conffiles}' authsvc) == *"$env_file "* ]] || fail "$env_file is no conffile"
  [[ $(readlink "$wants") == "$unit" ]] || fail "the unit is not enabled ($wants)"
}

check_purged() {
  local path
  for path in "$@" "$wants"; do
    [[ $path == *authsvc* ]] || continue  # directories other packages share (/usr/sbin, ...)
    [[ -e $path || -L $path ]] && fail "$path is still there after purging"
  done
  if dpkg-query -W authsvc >/dev/null 2>&1; then fail "dpkg still knows authsvc after purging"; fi
}

# request PATH BODY: POSTs, prints the status, keeps the reply's headers and body in /tmp.
request() {
  curl -s -D /tmp/headers -o /tmp/body -w '%{http_code}' -X POST "http://127.0.0.1:8080$1" -d "$2"
}

# expect WHAT PATH BODY STATUS REPLY_PATTERN COOKIE(yes|no)
expect() {
  local status
  status=$(request "$2" "$3")
  # shellcheck disable=SC2053  # the expected reply is a pattern
  [[ $status == "$4" && $(cat /tmp/body) == $5 ]] || fail "$1: $status $(cat /tmp/body), expected $4 $5"
  # APP_ENV=production comes from the installed environment file.
  if [[ $6 == yes ]] && ! grep -qi '^Set-Cookie: token=[^;]\+;.*HttpOnly.*SameSite=Strict' /tmp/headers
  then
    fail "$1: no production token cookie in: $(cat /tmp/headers)"
  fi
}

# Starts the installed service as its unit says, registers, logs in, and stops it.
serve_accounts() {
  local exec_start environment service up=0
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $exec_start == /usr/sbin/authsvc ]] || fail "ExecStart=$exec_start"
  [[ $(sed -n 's/^EnvironmentFile=//p' "$unit") == "$env_file" ]] || fail "the unit reads another file"

  sed -i -e "s|^JWT_KEY=.*|JWT_KEY=$key|" \
    -e "s|^DATABASE_URL=.*|DATABASE_URL=host=$pg_dir port=$pg_port user=postgres dbname=postgres|" \
    "$env_file"
  # Like systemd: only the file's NAME=value lines, from an empty working directory.
  mapfile -t environment < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$env_file")
  mkdir -p /run/authsvc
  (cd /run/authsvc && exec env -i "${environment[@]}" "$exec_start") \
    > /tmp/service.out 2> /tmp/service.err &
  service=$!
  for _ in $(seq 150); do
    curl -fs -o /dev/null http://127.0.0.1:8080/api/v1/health && { up=1; break; }
    kill -0 "$service" 2>/dev/null || break
    sleep 0.2
  done
  if ((up)); then
    local account='"Email":"ada@example.com","Password":"correct horse"'
    expect register /user/register "{\"Name\":\"Ada\",$account}" 200 \
      '{"Token":"Registration successful"}' yes
    expect login /user/login "{$account}" 200 '{"Token":"login Successfully"}' yes
    expect "wrong password" /user/login '{"Email":"ada@example.com","Password":"wrong"}' 401 \
      '{"error":"*"}' no
  else
    fail "the installed service did not serve: $(cat /tmp/service.err)"
  fi
  kill -TERM "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}

# 1. As this machine is.
dpkg_do "installing" -i "$deb"
mapfile -t installed < <(dpkg -L authsvc)
check_installed
zcat /usr/share/man/man8/authsvc.8.gz | grep -q '^\.SH ENVIRONMENT' ||
  fail "the manual page has no ENVIRONMENT section"
version_line=$(/usr/sbin/authsvc --version)
[[ $version_line =~ ^authsvc\ ${version//./\\.}\ \(revision\ ([0-9a-f]{12}|unknown)\)$ ]] ||
  fail "authsvc --version: \"$version_line\", expected version $version"
serve_accounts
# An upgrade (here the same package again) keeps the operator's environment file.
dpkg_do "reinstalling" -i "$deb"
grep -qx "JWT_KEY=$key" "$env_file" || fail "reinstalling replaced the edited $env_file"
check_installed
dpkg_do "purging" --purge authsvc
check_purged "${installed[@]}"

# 2. With a stand-in for systemd as PID 1: the maintainer scripts find /run/systemd/system, and
# their systemctl calls are recorded; those that only edit files (--root=, enabling) are run. The
# machine's policy-rc.d, if any, may forbid every action; here it allows them.
mkdir -p /run/systemd/system /tmp/systemd-stand-in
cat > /tmp/systemd-stand-in/systemctl <<'EOF'
#!/bin/sh
echo "$*" >> /tmp/systemctl.log
case "$1" in --root=*) exec /bin/systemctl "$@" ;; esac
EOF
printf '#!/bin/sh\nexit 0\n' > /tmp/systemd-stand-in/policy-rc.d
chmod 755 /tmp/systemd-stand-in/systemctl /tmp/systemd-stand-in/policy-rc.d
if [[ -e /usr/sbin/policy-rc.d ]]; then
  mount --bind /tmp/systemd-stand-in/policy-rc.d /usr/sbin/policy-rc.d
fi
export PATH=/tmp/systemd-stand-in:$PATH
systemctl_calls() { cat /tmp/systemctl.log 2>/dev/null; : > /tmp/systemctl.log; }

dpkg_do "installing under systemd" -i "$deb"
calls=$(systemctl_calls)
grep -Eq '(^| )(start|restart|try-restart|reload-or-restart) ' <<< "$calls" &&
  fail "installing started the service: $calls"
check_installed
dpkg_do "upgrading under systemd" -i "$deb"
calls=$(systemctl_calls)
grep -qx 'try-restart authsvc.service' <<< "$calls" ||
  fail "an upgrade does not restart a running service: $calls"
grep -q '^stop ' <<< "$calls" && fail "an upgrade stops the service: $calls"
dpkg_do "purging under systemd" --purge authsvc
grep -qx 'stop authsvc.service' <<< "$(systemctl_calls)" || fail "removing does not stop the service"
check_purged "${installed[@]}"

((failures == 0))
