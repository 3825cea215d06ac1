# shellcheck shell=bash
# Sourced first by a test that runs in a network namespace of its own, with only loopback, up: it
# executes the test again there, unless it runs there already. Skips (77) where the system allows
# no namespaces.
#   source own_network.sh "$0" "$@"
if [[ -z ${AUTHSVC_IMAGE_NETNS:-} ]]; then
  unshare --net true 2>/dev/null || { echo "SKIP: no network namespaces here"; exit 77; }
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare --net -- env AUTHSVC_IMAGE_NETNS=1 \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
