#!/usr/bin/env bash
# The image as scripts/image.sh builds it from the package, in a podman store of the tests' own
# (STORE_DIR, which the other image tests then use): its size, labels and configuration, what it
# holds, and a round trip through `podman save` and `podman load`.
# Usage: build_test.sh SOURCE_DIR VERSION STORE_DIR
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR VERSION STORE_DIR}
version=${2:?} store=${3:?}
here=$(cd "$(dirname "$0")" && pwd)
deb=$("$here/../package/package_path.sh" "$source_dir" "$version")
if [[ $(id -u) -ne 0 ]]; then echo "SKIP: needs root"; exit 77; fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$store"
# shellcheck source=tests/image/podman_env.sh
source "$here/podman_env.sh" "$store"
image=authsvc:$version
source_label=test://authsvc-source

started=$SECONDS
IMAGE_SOURCE=$source_label "$source_dir/scripts/image.sh" "$deb" "$image"
echo "built in $((SECONDS - started)) s"

# As small as its dependencies allow: the binary and its libraries come to about 26 MB; a whole
# Debian root would be several times that.
size=$(podman image inspect --format '{{.Size}}' "$image")
((size < 50 * 1000 * 1000)) || fail "the image is $size bytes"

label() { podman image inspect --format "{{index .Labels \"org.opencontainers.image.$1\"}}" "$image"; }
revision=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/authsvc >"$store/authsvc" &&
  chmod +x "$store/authsvc" && "$store/authsvc" --version | sed -n 's/.*(revision \(.*\))$/\1/p')
for expected in "version=$version" "revision=$revision" "licenses=MIT" "source=$source_label" \
  "title=authsvc"; do
  got=$(label "${expected%%=*}")
  [[ $got == "${expected#*=}" ]] || fail "label ${expected%%=*}: '$got', expected '${expected#*=}'"
done
[[ -n $(label created) ]] || fail "no created label"

config=$(podman image inspect --format \
  '{{.Config.User}} {{.Config.WorkingDir}} {{index .Config.Entrypoint 0}} {{.Config.StopSignal}}' \
  "$image")
[[ $config == "10001:10001 /srv/authsvc /usr/sbin/authsvc SIGTERM" ]] ||
  fail "configuration: $config"

# What the image holds: the service, its libraries, sleep, the certificates, passwd and group,
# and a status entry with its copyright for each Debian package it took files from.
container=$(podman create "$image")
files=$(podman export "$container" | tar -t | sed 's|^\./||')
podman rm "$container" >/dev/null
for path in usr/sbin/authsvc usr/bin/sleep usr/lib/x86_64-linux-gnu/libpq.so.5 \
  usr/lib64/ld-linux-x86-64.so.2 lib64 etc/ssl/certs/ca-certificates.crt etc/passwd etc/group \
  var/lib/dpkg/status.d/authsvc var/lib/dpkg/status.d/libpq5 var/lib/dpkg/status.d/libc6 \
  var/lib/dpkg/status.d/ca-certificates usr/share/doc/libpq5/copyright srv/authsvc/; do
  grep -qxF "$path" <<<"$files" || fail "the image has no $path"
done
! grep -E '^(bin/sh|usr/bin/(ba)?sh|usr/bin/dpkg)$' <<<"$files" || fail "the image holds a shell"

# Every library the service loads is in the image: it runs there (--version needs no database).
got=$(podman run --rm --network none "$image" --version) || fail "--version in the image failed"
[[ $got == "authsvc $version (revision $revision)" ]] || fail "--version in the image: $got"

# A tarball an operator loads elsewhere.
podman save --quiet --format oci-archive -o "$store/image.tar" "$image"
podman rmi "$image" >/dev/null
podman load --quiet -i "$store/image.tar" >/dev/null || fail "podman load of the saved image failed"
podman image exists "$image" || podman tag "$(podman images -q | head -n 1)" "$image"
podman image exists "$image" || fail "the loaded image is not $image"
rm -f "$store/image.tar"

((failures == 0)) || exit 1
