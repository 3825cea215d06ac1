#!/usr/bin/env bash
# Prints the path of Debian 12's kubectl (package kubernetes-client, 1.20, with the kustomize that
# deploy/kubernetes keeps to), unpacked under build/tools rather than installed: another kubectl
# may be installed on the machine, and the two packages would conflict.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$PWD/build/tools/kubernetes-client
kubectl=$dir/usr/bin/kubectl
if [[ ! -x $kubectl ]]; then
  download=$(mktemp -d /tmp/authsvc-kubectl.XXXXXX)
  trap 'rm -rf "$download"' EXIT
  chmod 0777 "$download"  # apt downloads as its own user where it can
  (cd "$download" && apt-get download -q kubernetes-client >/dev/null 2>&1) ||
    (apt-get update -q >/dev/null && cd "$download" && apt-get download -q kubernetes-client >/dev/null)
  rm -rf "$dir"
  mkdir -p "$dir"
  dpkg-deb -x "$download"/kubernetes-client_*.deb "$dir"
fi
echo "$kubectl"
