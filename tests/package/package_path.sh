#!/usr/bin/env bash
# Prints the path of the package `make package` built for this source's version. Exits 77 (the
# tests' skip) when dist/ holds no package at all, and fails when it holds only other versions: a
# package left from before, or a package version that is not the changelog's.
# Usage: package_path.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=${1:?usage: $0 SOURCE_DIR VERSION}
version=${2:?usage: $0 SOURCE_DIR VERSION}
arch=$(dpkg --print-architecture)
deb=$source_dir/dist/authsvc_${version}_$arch.deb

shopt -s nullglob
built=("$source_dir"/dist/authsvc_*_"$arch".deb)
if ((${#built[@]} == 0)); then
  echo "SKIP: no package in $source_dir/dist (make package builds it)" >&2
  exit 77
fi
if [[ ! -f $deb ]]; then
  echo "no package of version $version in $source_dir/dist, only: ${built[*]##*/}" >&2
  exit 1
fi
packaged=$(dpkg-deb -f "$deb" Version)
if [[ $packaged != "$version" ]]; then
  echo "$deb holds version $packaged" >&2
  exit 1
fi
echo "$deb"
