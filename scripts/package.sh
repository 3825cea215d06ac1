#!/usr/bin/env bash
# Builds the Debian package dist/authsvc_<version>_<arch>.deb and its debug symbols,
# dist/authsvc-dbgsym_<version>_<arch>.deb, with Debian's own tools (debian/, dpkg-buildpackage)
# from a copy of the source in build/package, so that the build's leftovers (debian/authsvc, obj-*,
# .changes, .buildinfo) never reach the checkout. Prints the path of each, the service's first.
# JOBS: parallel jobs (default: the number of cores).
# DEB_BUILD_OPTIONS, as dpkg-buildpackage reads it: with nocheck the unit tests are neither built
# nor run, and the build profile nocheck is set too, so that their build dependencies need not be
# installed; noautodbgsym leaves the debug symbols out.
set -euo pipefail
cd "$(dirname "$0")/.."

stage=build/package
source_copy=$stage/authsvc
rm -rf "$stage"
mkdir -p "$source_copy" dist
tar -c --exclude=./build --exclude=./dist --exclude=./.data --exclude=./.git --exclude=./.env \
  --exclude=./bench/results --exclude=./compile_commands.json . | tar -x -C "$source_copy"
scripts/debian-changelog.sh > "$source_copy/debian/changelog"
version=$(dpkg-parsechangelog -l "$source_copy/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)

# The copy has no git, so the revision that --version prints is handed in.
revision=
if [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$PWD" ]]; then
  revision=$(git rev-parse --short=12 HEAD)
fi

options=(-b -us -uc -j"${JOBS:-$(nproc)}")
if [[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]]; then options+=(-Pnocheck); fi

log=$stage/build.log
if ! (cd "$source_copy" && AUTHSVC_REVISION=$revision dpkg-buildpackage "${options[@]}") >"$log" 2>&1
then
  tail -n 40 "$log" >&2
  echo "the package build failed; its whole log: $log" >&2
  exit 1
fi
for package in authsvc_${version}_${arch}.deb authsvc-dbgsym_${version}_${arch}.deb; do
  rm -f "dist/$package"
  [[ -f $stage/$package ]] || continue
  cp "$stage/$package" dist/
  echo "dist/$package"
done
