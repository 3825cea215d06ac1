# shellcheck shell=bash
# Sourced by the image tests: podman and buildah with a store of the tests' own under STORE_DIR
# (the machine's images are left alone), runc, and the limits this machine lets a container have.
# The store uses the vfs driver, which works on any file system, overlays included.
#   source podman_env.sh STORE_DIR
store_dir=${1:?usage: source podman_env.sh STORE_DIR}
mkdir -p "$store_dir"
cat >"$store_dir/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$store_dir/graph"
runroot = "$store_dir/run"
CONF
# crun refuses the hybrid cgroup layout of some hosts, and a container may not raise a hard limit
# above the caller's: its open files at the caller's hard limit, its processes well below it.
nofile=$(ulimit -Hn)
[[ $nofile == unlimited ]] && nofile=65536
cat >"$store_dir/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=4096:4096"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$store_dir/events.log"
tmp_dir = "$store_dir/tmp"
CONF
export CONTAINERS_STORAGE_CONF=$store_dir/storage.conf CONTAINERS_CONF=$store_dir/containers.conf
