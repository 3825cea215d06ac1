#!/usr/bin/env bash
# Builds the Debian package dist/authsvc_<version>_<arch>.deb with Debian's own tools (debian/,
# dpkg-buildpackage) from a copy of the source in build/package, so that the build's leftovers
# (debian/authsvc, obj-*, .changes, .buildinfo) never reach the checkout. Prints the package's path.
# JOBS: parallel jobs (default: the number of cores).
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

log=$stage/build.log
if ! (cd "$source_copy" &&
      AUTHSVC_REVISION=$revision dpkg-buildpackage -b -us -uc -j"${JOBS:-$(nproc)}") >"$log" 2>&1
then
  tail -n 40 "$log" >&2
  echo "the package build failed; its whole log: $log" >&2
  exit 1
fi
deb=dist/authsvc_${version}_${arch}.deb
cp "$stage/authsvc_${version}_${arch}.deb" "$deb"
echo "$deb"
