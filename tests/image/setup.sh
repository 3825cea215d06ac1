# shellcheck shell=bash
# Sourced first by the image tests that run containers, with the test's own arguments:
#   source "$(dirname "$0")/setup.sh" "$0" "$@"     (the test's usage: SOURCE_DIR VERSION STORE_DIR)
# Sets source_dir, version, store and here; skips (77) without root or network namespaces; runs the
# test again in a network namespace of its own (only loopback, up), unless it runs there already;
# then points podman at the tests' store and brings in the checks.
# shellcheck disable=SC2034  # read by the test that sources this
source_dir=${2:?usage: $1 SOURCE_DIR VERSION STORE_DIR}
# shellcheck disable=SC2034
version=${3:?usage: $1 SOURCE_DIR VERSION STORE_DIR}
store=${4:?usage: $1 SOURCE_DIR VERSION STORE_DIR}
here=$(cd "$(dirname "$1")" && pwd)
if [[ $(id -u) -ne 0 ]]; then echo "SKIP: needs root"; exit 77; fi
if [[ -z ${AUTHSVC_IMAGE_NETNS:-} ]]; then
  unshare --net true 2>/dev/null || { echo "SKIP: no network namespaces here"; exit 77; }
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare --net -- env AUTHSVC_IMAGE_NETNS=1 \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
# shellcheck source=tests/image/podman_env.sh
source "$here/podman_env.sh" "$store"
# shellcheck source=tests/image/checks.sh
source "$here/checks.sh"
