#!/usr/bin/env bash
# Prints the path of a package `make package` built for this source's version: the service's
# (PACKAGE authsvc, the default) or its debug symbols' (authsvc-dbgsym). Exits 77 (the tests' skip)
# when dist/ holds no package of the service at all, and fails when the one asked for is missing
# or holds another version: a package left from before, or a package version that is not the
# changelog's.
# Usage: package_path.sh SOURCE_DIR VERSION [PACKAGE]
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR VERSION [PACKAGE]}
version=${2:?usage: $0 SOURCE_DIR VERSION [PACKAGE]}
package=${3:-authsvc}
arch=$(dpkg --print-architecture)
deb=$source_dir/dist/${package}_${version}_$arch.deb

shopt -s nullglob
built=("$source_dir"/dist/authsvc_*_"$arch".deb)
if ((${#built[@]} == 0)); then
  echo "SKIP: no package in $source_dir/dist (make package builds it)" >&2
  exit 77
fi
if [[ ! -f $deb ]]; then
  others=("$source_dir"/dist/"$package"_*_"$arch".deb)
  echo "no $package of version $version in $source_dir/dist, only: ${others[*]##*/}" >&2
  exit 1
fi
packaged="$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
if [[ $packaged != "$package $version" ]]; then
  echo "$deb holds $packaged" >&2
  exit 1
fi
echo "$deb"
