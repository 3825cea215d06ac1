#!/usr/bin/env bash
# Installs the Debian packages the project needs; silent when they are all present.
# Usage: scripts/install-deps.sh [build|test|bench|package]   (default: build)
set -euo pipefail

build_packages=(g++ make cmake ninja-build pkg-config libboost1.81-dev libpq-dev libssl-dev
                libsystemd-dev postgresql-15 util-linux help2man)
test_packages=(googletest libgtest-dev libgmock-dev libcrypt-dev clang-19 libclang-rt-19-dev
               clang-format postgresql-client-15 iproute2 git prometheus pgbouncer haproxy
               systemd curl openssl)
bench_packages=(libbenchmark-dev wrk nginx-light libcrypt-dev postgresql-client-15 curl iproute2)
# Building the Debian package (debian/) and checking it; make test checks it too.
package_packages=(debhelper dpkg-dev lintian)

wanted=("${build_packages[@]}")
case "${1:-build}" in
  build) ;;
  test) wanted+=("${test_packages[@]}" "${package_packages[@]}") ;;
  bench) wanted+=("${bench_packages[@]}") ;;
  package) wanted+=("${package_packages[@]}") ;;
  *) echo "usage: $0 [build|test|bench|package]" >&2; exit 2 ;;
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
apt_install() { apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; }
# A fresh machine may have no package lists yet.
apt_install || { apt-get update -q >/dev/null && apt_install; }
