#!/usr/bin/env bash
# Inside isolated_root.sh: the package as an operator meets it. Installs it (not started), checks
# what it put where, runs the installed service the way its unit says (its ExecStart= with its
# EnvironmentFile=, filled in with a key and the test's PostgreSQL), registers and logs in over
# HTTP, installs it again over the edited environment file (restarted if running, the file kept),
# and purges it (stopped first).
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

# A stand-in for systemd as PID 1: the maintainer scripts find /run/systemd/system, and their
# systemctl calls are recorded instead of run.
mkdir -p /run/systemd/system /tmp/systemd-stand-in
printf '#!/bin/sh\necho "$*" >> /tmp/systemctl.log\n' > /tmp/systemd-stand-in/systemctl
chmod 755 /tmp/systemd-stand-in/systemctl
export PATH=/tmp/systemd-stand-in:$PATH
systemctl_calls() { cat /tmp/systemctl.log 2>/dev/null; : > /tmp/systemctl.log; }

dpkg -i "$deb" > /tmp/dpkg-install.log 2>&1 || { cat /tmp/dpkg-install.log >&2; exit 1; }
calls=$(systemctl_calls)
grep -Eq '(^| )(start|restart|try-restart|reload-or-restart)( |$)' <<< "$calls" &&
  fail "installing started the service: $calls"
mapfile -t installed < <(dpkg -L authsvc)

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
zcat /usr/share/man/man8/authsvc.8.gz | grep -q '^\.SH ENVIRONMENT' ||
  fail "the manual page has no ENVIRONMENT section"

version_line=$(/usr/sbin/authsvc --version)
[[ $version_line =~ ^authsvc\ ${version//./\\.}\ \(revision\ ([0-9a-f]{12}|unknown)\)$ ]] ||
  fail "authsvc --version: \"$version_line\", expected version $version"

# The unit's own paths, as an operator's systemd would use them.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == /usr/sbin/authsvc ]] || fail "ExecStart=$exec_start"
[[ $(sed -n 's/^EnvironmentFile=//p' "$unit") == "$env_file" ]] || fail "the unit reads another file"

key=package-test-signing-key
sed -i -e "s|^JWT_KEY=.*|JWT_KEY=$key|" \
  -e "s|^DATABASE_URL=.*|DATABASE_URL=host=$pg_dir port=$pg_port user=postgres dbname=postgres|" \
  "$env_file"
# Like systemd: only the file's NAME=value lines, from an empty working directory.
mapfile -t environment < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$env_file")
mkdir -p /run/authsvc
(cd /run/authsvc && exec env -i "${environment[@]}" "$exec_start") \
  > /tmp/service.out 2> /tmp/service.err &
service=$!

up=0
for _ in $(seq 150); do
  curl -fs -o /dev/null http://127.0.0.1:8080/api/v1/health && { up=1; break; }
  kill -0 "$service" 2>/dev/null || break
  sleep 0.2
done
if ((up)); then
  # request METHOD PATH BODY: prints the status, keeps the headers and body in /tmp.
  request() {
    curl -s -D /tmp/headers -o /tmp/body -w '%{http_code}' -X "$1" "http://127.0.0.1:8080$2" -d "$3"
  }
  check() {  # check WHAT PATH BODY STATUS REPLY_PATTERN COOKIE(yes|no)
    local status
    status=$(request POST "$2" "$3")
    # shellcheck disable=SC2053  # the expected reply is a pattern
    [[ $status == "$4" && $(cat /tmp/body) == $5 ]] ||
      fail "$1: $status $(cat /tmp/body), expected $4 $5"
    if [[ $6 == yes ]]; then
      # APP_ENV=production comes from the installed environment file.
      grep -qi '^Set-Cookie: token=[^;]\+;.*HttpOnly.*SameSite=Strict' /tmp/headers ||
        fail "$1: no production token cookie in: $(cat /tmp/headers)"
    fi
  }
  account='"Email":"ada@example.com","Password":"correct horse"'
  check register /user/register "{\"Name\":\"Ada\",$account}" 200 '{"Token":"Registration successful"}' yes
  check login /user/login "{$account}" 200 '{"Token":"login Successfully"}' yes
  check "wrong password" /user/login '{"Email":"ada@example.com","Password":"wrong"}' 401 \
    '{"error":"*"}' no
else
  fail "the installed service did not serve: $(cat /tmp/service.err)"
fi
kill -TERM "$service" 2>/dev/null || true
wait "$service" 2>/dev/null || true

# An upgrade (here the same package again) keeps the operator's environment file.
dpkg -i "$deb" > /tmp/dpkg-reinstall.log 2>&1 || fail "reinstalling: $(cat /tmp/dpkg-reinstall.log)"
calls=$(systemctl_calls)
grep -qx 'try-restart authsvc.service' <<< "$calls" ||
  fail "an upgrade does not restart a running service: $calls"
grep -Eq '(^| )stop authsvc' <<< "$calls" && fail "an upgrade stops the service: $calls"
grep -qx "JWT_KEY=$key" "$env_file" || fail "reinstalling replaced the edited $env_file"
[[ $(stat -c %a "$env_file") == 600 ]] || fail "$env_file is no longer 0600 after reinstalling"

dpkg --purge authsvc > /tmp/dpkg-purge.log 2>&1 || fail "purging: $(cat /tmp/dpkg-purge.log)"
grep -qx 'stop authsvc.service' <<< "$(systemctl_calls)" || fail "removing does not stop the service"
for path in "${installed[@]}" "$wants"; do
  [[ -d $path && ! -L $path ]] && continue  # directories shared with other packages stay
  [[ -e $path || -L $path ]] && fail "$path is still there after purging"
done
[[ -e /etc/authsvc ]] && fail "/etc/authsvc is still there after purging"
dpkg-query -W authsvc >/dev/null 2>&1 && fail "dpkg still knows authsvc after purging"

((failures == 0))
