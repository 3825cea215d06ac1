#!/usr/bin/env bash
# Installs the Debian packages the project needs; silent when they are all present.
# Usage: scripts/install-deps.sh [build|test|bench|package|image|ha]   (default: build)
set -euo pipefail

build_packages=(g++ make cmake ninja-build pkg-config libboost1.81-dev libpq-dev libssl-dev
                libsystemd-dev postgresql-15 util-linux help2man)
test_packages=(googletest libgtest-dev libgmock-dev libcrypt-dev clang-19 libclang-rt-19-dev
               clang-format postgresql-client-15 iproute2 git prometheus pgbouncer haproxy
               systemd curl openssl)
bench_packages=(libbenchmark-dev wrk nginx-light libcrypt-dev postgresql-client-15 curl iproute2)
# Building the Debian package (debian/), with its unit tests, and checking it; make test checks it
# too.
package_packages=(debhelper dpkg-dev lintian libgtest-dev libgmock-dev libcrypt-dev)
# Building the image from the package and running it (runc: crun refuses the hybrid cgroup layout
# of some hosts; catatonit: the pause process of a pod that podman kube play makes); make test
# runs both, and the Kubernetes manifests with Debian's kubectl (scripts/debian-kubectl.sh).
image_packages=(buildah podman runc catatonit ca-certificates)
# PostgreSQL under Patroni and etcd, for make test-ha, reached through a multi-host URL or through
# PgBouncer and HAProxy.
ha_packages=(patroni etcd-server etcd-client gettext-base postgresql-15 postgresql-client-15 curl nftables
             iproute2 haproxy pgbouncer)

wanted=("${build_packages[@]}")
case "${1:-build}" in
  build) ;;
  test) wanted+=("${test_packages[@]}" "${package_packages[@]}" "${image_packages[@]}") ;;
  bench) wanted+=("${bench_packages[@]}") ;;
  package) wanted+=("${package_packages[@]}") ;;
  image) wanted+=("${image_packages[@]}") ;;
  ha) wanted+=("${ha_packages[@]}") ;;
  *) echo "usage: $0 [build|test|bench|package|image|ha]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# Another process may hold the package manager's locks: an install in another shell, or on a fresh
# machine apt's daily timer updating the lists and unattended-upgrades installing. Wait for them
# rather than fail: up to 5 minutes, longer than a daily update or an ordinary install takes, and
# short enough that a machine whose lock is never released gets apt's message naming the holder
# instead of a script that never ends.
lock_wait=300
# apt-get with that wait for dpkg's locks (DPkg::Lock::Timeout). That option does not cover the
# lock of the package lists (apt-get update) nor that of the downloaded archives, which apt 2.6
# gives up on at once: while one of those is what failed, try again every 5 s for as long.
apt_get() {
  local waited=0 errors
  until errors=$(apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1 >/dev/null); do
    if [[ $errors != *"/var/lib/apt/lists/lock"* && $errors != *"/var/cache/apt/archives/lock"* ]] ||
       ((waited >= lock_wait)); then
      printf '%s\n' "$errors" >&2
      return 1
    fi
    ((waited > 0)) || echo "waiting for another process to release the package manager's lock" >&2
    sleep 5
    waited=$((waited + 5))
  done
  [[ -z $errors ]] || printf '%s\n' "$errors" >&2
}
apt_install() { apt_get install -y -q --no-install-recommends "${missing[@]}"; }
# A fresh machine may have no package lists yet.
apt_install || { apt_get update -q && apt_install; }
