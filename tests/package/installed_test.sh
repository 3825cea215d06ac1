#!/usr/bin/env bash
# Inside isolated_root.sh: the package as an operator meets it, three times.
# 1. On this machine as it is (systemd is not PID 1): installs it with its debug symbols, checks
#    what it put where, that the debug symbols are those of the installed binary, that the unit is
#    enabled and that the postinst made a signing key of the machine's own, runs the
#    installed service the way its unit says (ExecStart= with EnvironmentFile=, filled in with the
#    test's PostgreSQL, and the key as the credential LoadCredential= names), registers and logs in
#    over HTTP with tokens signed by that key, installs it again over the edited environment file
#    (which stays, as does the key), and purges both packages (the key goes too).
# 2. An upgrade from a 1.0.0 package whose environment file was edited but kept the example key
#    text that 1.0.0 shipped: the service never signs with that text.
# 3. With a stand-in for a running systemd: installing starts nothing, an upgrade restarts the
#    service if it runs, removing stops it first; purged again.
# Usage: installed_test.sh DEB DBGSYM_DEB VERSION PG_SOCKET_DIR PG_PORT
set -euo pipefail
deb=${1:?usage: $0 DEB DBGSYM_DEB VERSION PG_SOCKET_DIR PG_PORT}
dbgsym=${2:?} version=${3:?} pg_dir=${4:?} pg_port=${5:?}

# Installing anywhere but in a throwaway root would change the machine itself.
if [[ $(findmnt -n -o FSTYPE /) != overlay ]]; then
  echo "/ is not the throwaway overlay: refusing to install" >&2
  exit 1
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

unit=/lib/systemd/system/authsvc.service
env_file=/etc/authsvc/authsvc.env
key_file=/etc/authsvc/jwt.key
wants=/etc/systemd/system/multi-user.target.wants/authsvc.service
# The example key text of 1.0.0's environment file: anyone can read it, so it must never sign.
published_key=replace-with-a-long-random-secret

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
  check_key
}

# The machine's own signing key, made by the postinst: root's alone, 32 random bytes in base64, and
# no file of the package (so no conffile either).
check_key() {
  local got
  got=$(stat -c '%a %U:%G' "$key_file" 2>/dev/null) || { fail "$key_file is missing"; return; }
  [[ $got == "600 root:root" ]] || fail "$key_file: $got, expected 600 root:root"
  [[ $(base64 -d "$key_file" | wc -c) == 32 ]] || fail "$key_file holds no 32 bytes in base64"
  dpkg -L authsvc | grep -qx "$key_file" && fail "$key_file is a file of the package"
  [[ $(dpkg-query -W -f='${Conffiles}' authsvc) == *"$key_file"* ]] && fail "$key_file is a conffile"
  return 0
}

# The debug symbols are those of the installed binary: the file its build id names holds the same
# id, the sections the binary was stripped of, and line tables that place main in cmd/main.cpp.
# Sets debug_file to its path.
debug_file=
check_debug_symbols() {
  local binary=/usr/sbin/authsvc id debug main_address main_source
  id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: //p')
  [[ $id =~ ^[0-9a-f]{40}$ ]] || { fail "$binary has no build id"; return; }
  debug=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  debug_file=$debug
  [[ -f $debug ]] || { fail "no debug symbols for $binary at $debug"; return; }
  [[ $(readelf -n "$debug" 2>/dev/null | sed -n 's/^ *Build ID: //p') == "$id" ]] ||
    fail "$debug holds another build id"
  [[ $(dpkg-query -W -f='${Build-Ids}' authsvc-dbgsym) == "$id" ]] ||
    fail "authsvc-dbgsym's Build-Ids is not $id"
  readelf -S "$binary" | grep -q ' \.debug_info ' && fail "$binary still holds debug information"
  readelf -S "$debug" 2>/dev/null | grep -q ' \.debug_info ' || fail "$debug holds no debug information"
  main_address=$(nm "$debug" | awk '$2 == "T" && $3 == "main" { print $1 }')
  main_source=$(addr2line -f -e "$debug" "0x$main_address" | paste -sd' ')
  [[ $main_source == "main "*cmd/main.cpp:[0-9]* ]] ||
    fail "$debug does not place main in cmd/main.cpp: $main_source"
}

check_purged() {
  local path package
  for path in "$@" "$wants"; do
    # Directories other packages share (/usr/sbin, /usr/lib/debug/.build-id, ...).
    [[ $path != *authsvc* && -d $path ]] && continue
    [[ -e $path || -L $path ]] && fail "$path is still there after purging"
  done
  for package in authsvc authsvc-dbgsym; do
    if dpkg-query -W "$package" >/dev/null 2>&1; then
      fail "dpkg still knows $package after purging"
    fi
  done
}

# request PATH BODY: POSTs, prints the status, keeps the reply's headers and body in /tmp.
request() {
  curl -s -D /tmp/headers -o /tmp/body -w '%{http_code}' -X POST "http://127.0.0.1:8080$1" -d "$2"
}

# signed_with KEY: whether the token cookie of the last reply verifies with KEY (HS256).
signed_with() {
  local token expected
  token=$(tr -d '\r' < /tmp/headers | sed -n 's/^[Ss]et-[Cc]ookie: token=\([^;]*\);.*/\1/p')
  [[ -n $token ]] || return 1
  expected=$(printf '%s' "${token%.*}" | openssl dgst -sha256 -mac HMAC -macopt "key:$1" -binary |
             base64 -w0 | tr '+/' '-_' | tr -d '=')
  [[ ${token##*.} == "$expected" ]]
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

# Starts the installed service as its unit says, with the environment file's NAME=value lines and
# the credential it names, and runs `check` while it serves; then stops it.
with_service() {
  local check=$1 exec_start environment service credential up=0
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $exec_start == /usr/sbin/authsvc ]] || fail "ExecStart=$exec_start"
  [[ $(sed -n 's/^EnvironmentFile=//p' "$unit") == "$env_file" ]] || fail "the unit reads another file"
  credential=$(sed -n 's/^LoadCredential=jwt-key://p' "$unit")
  [[ $credential == "$key_file" ]] || fail "the unit's credential jwt-key is \"$credential\""

  sed -i "s|^DATABASE_URL=.*|DATABASE_URL=host=$pg_dir port=$pg_port user=postgres dbname=postgres|" \
    "$env_file"
  # Like systemd: only the file's NAME=value lines, from an empty working directory, and the
  # credential copied where CREDENTIALS_DIRECTORY says.
  mapfile -t environment < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$env_file")
  mkdir -p /run/authsvc /run/credentials/authsvc.service
  cp "$credential" /run/credentials/authsvc.service/jwt-key
  (cd /run/authsvc &&
    exec env -i "${environment[@]}" CREDENTIALS_DIRECTORY=/run/credentials/authsvc.service \
      "$exec_start") > /tmp/service.out 2> /tmp/service.err &
  service=$!
  for _ in $(seq 150); do
    curl -fs -o /dev/null http://127.0.0.1:8080/api/v1/health && { up=1; break; }
    kill -0 "$service" 2>/dev/null || break
    sleep 0.2
  done
  if ((up)); then
    "$check"
  else
    fail "the installed service did not serve: $(cat /tmp/service.err)"
  fi
  kill -TERM "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  rm -rf /run/credentials/authsvc.service
}

# Registers and logs in; both tokens are signed with the machine's key, never the published text.
accounts_signed_with_the_key() {
  local account='"Email":"ada@example.com","Password":"correct horse"' reply
  for reply in register login; do
    if [[ $reply == register ]]; then
      expect register /user/register "{\"Name\":\"Ada\",$account}" 200 \
        '{"Token":"Registration successful"}' yes
    else
      expect login /user/login "{$account}" 200 '{"Token":"login Successfully"}' yes
    fi
    signed_with "$(cat "$key_file")" || fail "$reply: the token is not signed with $key_file"
    signed_with "$published_key" && fail "$reply: the token is signed with the published text"
  done
  expect "wrong password" /user/login '{"Email":"ada@example.com","Password":"wrong"}' 401 \
    '{"error":"*"}' no
}

# 1. As this machine is, with the debug symbols.
dpkg_do "installing" -i "$deb" "$dbgsym"
mapfile -t installed < <(dpkg -L authsvc authsvc-dbgsym)
check_installed
check_debug_symbols
"$(dirname "$0")/manual_page_check.sh" /usr/share/man/man8/authsvc.8.gz /etc "$unit" \
  /usr/share/doc/authsvc/examples || fail "the manual page (above)"
version_line=$(/usr/sbin/authsvc --version)
[[ $version_line =~ ^authsvc\ ${version//./\\.}\ \(revision\ ([0-9a-f]{12}|unknown)\)$ ]] ||
  fail "authsvc --version: \"$version_line\", expected version $version"
with_service accounts_signed_with_the_key
# An upgrade (here the same package again) keeps the operator's environment file, and the key.
key_before=$(cat "$key_file")
dpkg_do "reinstalling" -i "$deb"
grep -q "^DATABASE_URL=host=$pg_dir " "$env_file" || fail "reinstalling replaced the edited $env_file"
[[ $(cat "$key_file") == "$key_before" ]] || fail "reinstalling made a new key"
check_installed
dpkg_do "purging" --purge authsvc-dbgsym authsvc
check_purged "${installed[@]}" "$key_file" /etc/authsvc "$debug_file"

# 2. An upgrade from 1.0.0. Its package is this one as 1.0.0 shipped it: no key made, and the
# environment file with the example key text.
old=/tmp/authsvc-1.0.0
dpkg-deb -R "$deb" "$old"
sed -i 's/^Version: .*/Version: 1.0.0/' "$old/DEBIAN/control"
rm "$old/DEBIAN/postinst" "$old/DEBIAN/postrm"
sed -i "s|^#JWT_KEY=\$|JWT_KEY=$published_key|" "$old/etc/authsvc/authsvc.env"
grep -qx "JWT_KEY=$published_key" "$old/etc/authsvc/authsvc.env" || fail "no 1.0.0 key line made"
(cd "$old" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum \
  > DEBIAN/md5sums)
dpkg-deb -b --root-owner-group "$old" /tmp/authsvc_1.0.0.deb > /dev/null
dpkg_do "installing 1.0.0" -i /tmp/authsvc_1.0.0.deb
[[ -e $key_file ]] && fail "the stand-in for 1.0.0 made a key"
# The operator filled in the database and kept the rest, so the upgrade keeps the file.
sed -i "s|^DATABASE_URL=.*|DATABASE_URL=host=$pg_dir port=$pg_port user=postgres dbname=postgres|" \
  "$env_file"
dpkg_do "upgrading from 1.0.0" --force-confold -i "$deb"
grep -qx "JWT_KEY=$published_key" "$env_file" || fail "the upgrade replaced the edited $env_file"
check_key
published_set_aside() {
  accounts_signed_with_the_key
  grep -q "JWT_KEY holds the example text shipped with version 1.0.0" /tmp/service.err ||
    fail "no record that the published text was set aside: $(cat /tmp/service.err)"
}
with_service published_set_aside
dpkg_do "purging after the upgrade" --purge authsvc
check_purged "${installed[@]}" "$key_file" /etc/authsvc

# 3. With a stand-in for systemd as PID 1: the maintainer scripts find /run/systemd/system, and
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
