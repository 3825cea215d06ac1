#!/usr/bin/env bash
# Builds the OCI image authsvc:<version> from the Debian package, with buildah, pulling nothing:
# the service's binary from the package, the shared libraries it loads and the CA certificates
# from this machine's Debian packages, a passwd entry for its user, and `sleep` for a pod's
# preStop pause. Each package that contributed files is recorded under /var/lib/dpkg/status.d/
# with its copyright file, so that image scanners see which Debian versions the image holds; a
# security update reaches the image when this machine has it and the image is built again.
#
#   scripts/image.sh [DEB [TAG]]   DEB defaults to the package of CHANGELOG.md's version in dist/,
#                                  TAG to authsvc:<the package's version>
#
# IMAGE_SOURCE sets the org.opencontainers.image.source label (default: the git remote origin's
# URL). Prints the image's name and size.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=${1:-dist/authsvc_$(scripts/debian-changelog.sh | sed -n '1s/^authsvc (\(.*\)) .*/\1/p')_$(dpkg --print-architecture).deb}
[[ -f $deb ]] || { echo "no package $deb (make package builds it)" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
tag=${2:-authsvc:$version}
source_url=${IMAGE_SOURCE:-$(git config --get remote.origin.url 2>/dev/null || true)}
# The service's user and group in the image: a number, so that a runtime can tell it is not root
# without reading the image's passwd file (Kubernetes' runAsNonRoot).
uid=10001
workdir=/srv/authsvc

stage=$(mktemp -d /tmp/authsvc-image.XXXXXX)
container=""
cleanup() {
  [[ -n $container ]] && buildah rm "$container" >/dev/null 2>&1
  rm -rf "$stage"
}
trap cleanup EXIT
root=$stage/root
mkdir -p "$root"

# The package's files, of which the image keeps the binary.
dpkg-deb -x "$deb" "$stage/package"
install -D -m 0755 "$stage/package/usr/sbin/authsvc" "$root/usr/sbin/authsvc"
# The revision the binary was built from, which may be older than the checkout's.
revision=$("$root/usr/sbin/authsvc" --version | sed -n 's/.*(revision \(.*\))$/\1/p')
install -D -m 0755 /usr/bin/sleep "$root/usr/bin/sleep"

# Debian 12's merged /usr: every library under /usr/lib, reached through /lib and /lib64 as on the
# host, so the loader's built-in search path finds them without a cache.
mkdir -p "$root/usr/lib/x86_64-linux-gnu" "$root/usr/lib64"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
libraries() {  # BINARY...: the paths of the shared libraries and the loader they need
  ldd "$@" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $1 !~ /:$/ { print $1 }' | sort -u
}
for library in $(libraries "$root/usr/sbin/authsvc" "$root/usr/bin/sleep"); do
  real=$(readlink -f "$library")
  target=$root/usr${real#/usr}
  install -D -m 0644 "$real" "$target"
  # The name the binary asks for, when the file has another (a versioned file name).
  link=$root/usr${library#/usr}
  [[ -e $link ]] || ln -s "$(basename "$real")" "$link"
  echo "$library $real" >>"$stage/files"
done
# The loader is found by its absolute path, /lib64/ld-linux-x86-64.so.2.
chmod 0755 "$root"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
ln -sf ../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 "$root/usr/lib64/ld-linux-x86-64.so.2"

install -D -m 0644 /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
echo /usr/bin/sleep >>"$stage/files"

cat >"$root/etc/passwd" <<EOF
root:x:0:0:root:/root:/usr/sbin/nologin
authsvc:x:$uid:$uid:authsvc:/nonexistent:/usr/sbin/nologin
EOF
cat >"$root/etc/group" <<EOF
root:x:0:
authsvc:x:$uid:
EOF
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
# The working directory, where the service looks for an optional .env; root's, so the service
# cannot write it.
mkdir -p "$root$workdir"

# Which Debian package each file came from, with its status entry and copyright. dpkg knows a
# file by the path its package lists, which with the merged /usr may be either of its names.
owner() {  # PATH...: the package that lists the first of these paths it knows
  local path
  for path in "$@"; do
    dpkg-query -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1 && return
  done
  echo "no package lists $*" >&2
  return 1
}
status_dir=$root/var/lib/dpkg/status.d
mkdir -p "$status_dir"
# The certificate bundle is made by ca-certificates' own script, so no package lists it.
packages=$({
  while read -r -a names; do owner "${names[@]}" "/${names[-1]#/usr/}"; done <"$stage/files"
  echo ca-certificates
} | sort -u)
for package in $packages; do
  dpkg-query -s "$package" >"$status_dir/$package"
  copyright=/usr/share/doc/$package/copyright
  [[ -f $copyright ]] && install -D -m 0644 "$copyright" "$root$copyright"
done
dpkg-deb -f "$deb" >"$status_dir/authsvc"
install -D -m 0644 "$stage/package/usr/share/doc/authsvc/copyright" \
  "$root/usr/share/doc/authsvc/copyright"

# The image: one layer, owned by root and not writable by the service's user.
container=$(buildah from --quiet scratch)
buildah copy --quiet "$container" "$root" / >/dev/null
labels=(
  --label "org.opencontainers.image.title=authsvc"
  --label "org.opencontainers.image.description=Account registration and login with signed access tokens"
  --label "org.opencontainers.image.version=$version"
  --label "org.opencontainers.image.revision=$revision"
  --label "org.opencontainers.image.licenses=MIT"
  --label "org.opencontainers.image.created=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
)
[[ -n $source_url ]] && labels+=(--label "org.opencontainers.image.source=$source_url")
buildah config "${labels[@]}" \
  --user "$uid:$uid" --workingdir "$workdir" \
  --entrypoint '["/usr/sbin/authsvc"]' --cmd '' \
  --port 8080 --stop-signal SIGTERM \
  --env PATH=/usr/sbin:/usr/bin \
  "$container"
buildah commit --quiet --format oci --rm "$container" "$tag" >/dev/null
container=""
size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "$tag: $((size / 1000000)) MB ($size bytes)"
