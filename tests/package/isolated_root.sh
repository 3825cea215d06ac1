#!/usr/bin/env bash
# Runs a command as root in a throwaway copy of this machine: an overlay over / whose changes go to
# a tmpfs that vanishes with the command, in mount, PID and network namespaces of its own (only
# loopback, brought up), with fresh /proc, /run and /tmp and a /dev of a few devices. Nothing the
# command does reaches this machine's files, processes or network.
#   isolated_root.sh CHANGES [--bind DIR]... -- COMMAND [ARG...]
# Each DIR (absolute) is bound at its own path inside, to share files and sockets. Once the command
# ends, CHANGES (a path outside) lists what it left changed in the root, one "TYPE PATH" a line in
# find's %y letters: files (f), links (l), and deletions (c, overlayfs's whiteouts).
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  exec unshare --mount --propagation private --pid --fork --kill-child --net -- "$0" --inside "$@"
fi
shift
changes=${1:?usage: $0 CHANGES [--bind DIR]... -- COMMAND [ARG...]}
shift
binds=()
while [[ ${1:-} == --bind ]]; do binds+=("$2"); shift 2; done
[[ ${1:-} == -- ]] && shift

layers=$(mktemp -d /tmp/authsvc-root.XXXXXX)
trap 'umount -R "$layers" 2>/dev/null; rmdir "$layers"' EXIT
mount -t tmpfs -o mode=0755 tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
root=$layers/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"

mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
# Single devices rather than the machine's whole /dev, which the command could change.
mount -t tmpfs -o mode=0755 tmpfs "$root/dev"
for device in null zero full random urandom tty; do
  touch "$root/dev/$device"
  mount --bind "/dev/$device" "$root/dev/$device"
done
ln -s /proc/self/fd "$root/dev/fd"
for dir in "${binds[@]}"; do
  mkdir -p "$root$dir"
  mount --bind "$dir" "$root$dir"
done
ip link set lo up

status=0
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 "$@" || status=$?
(cd "$layers/upper" && find . ! -type d -printf '%y %P\n' | sort) > "$changes"
exit $status
