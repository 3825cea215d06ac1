#!/usr/bin/env bash
# deploy/kubernetes rendered by Debian's kubectl (1.20, whose kustomize the manifests keep to), then
# its Deployment run by `podman kube play` with the image from build_test.sh's store against a
# PostgreSQL of the test's own, in a network namespace of the test's own.
#
# podman kube play (4.3) runs Pods and Deployments only and skips the Service, the
# PodDisruptionBudget, the HorizontalPodAutoscaler, the NetworkPolicy and the Secrets; it reads a
# secretKeyRef from a podman secret of the same name, which this test makes from the rendered
# Secret; its volumes are hostPath, emptyDir and PVC only, so a test overlay puts the key file in
# a hostPath and runs one replica (all share the host network here). It honours the securityContext's
# user, read-only root and dropped capabilities, and the resources, which are checked on the
# running process; what it ignores (readiness and startup probes, preStop,
# terminationGracePeriodSeconds, runAsNonRoot, seccompProfile, the update strategy) is checked in
# the rendered text only.
# Usage: kubernetes_test.sh SOURCE_DIR VERSION STORE_DIR
set -euo pipefail
# shellcheck source=tests/image/setup.sh
source "$(dirname "$0")/setup.sh" "$0" "$@"
podman image exists "authsvc:$version" || { echo "no image in $store: build_test.sh first" >&2; exit 1; }
kubectl=$("$source_dir/scripts/debian-kubectl.sh")

work=$(mktemp -d /tmp/authsvc-kubernetes.XXXXXX)
chmod 0755 "$work"  # the cluster runs as postgres below it
cleanup() {
  podman kube play --down "$work/play.yaml" >/dev/null 2>&1 || true
  podman secret ls --format '{{.Name}}' | grep '^authsvc-' | xargs -r podman secret rm >/dev/null
  "$source_dir/scripts/pg.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
[[ -n ${KEEP_WORK:-} ]] && trap - EXIT
database_url=$("$source_dir/scripts/pg.sh" start "$work/pg")

# The manifests as an operator meets them, with the two secrets beside them.
cp -r "$source_dir/deploy/kubernetes" "$work/base"
openssl rand -base64 32 >"$work/base/jwt-key"
printf '%s' "$database_url" >"$work/base/database-url"
"$kubectl" kustomize "$work/base" >"$work/rendered.yaml"

# One document per file, named by kind and name.
split_documents() {  # YAML DIR
  mkdir -p "$2"
  awk -v dir="$2" '
    /^---$/ { n++; next }
    { file = dir "/" (n + 0); print > file }
  ' "$1"
  local file kind name
  for file in "$2"/*; do
    kind=$(awk '/^kind:/ { print $2; exit }' "$file")
    name=$(awk '/^metadata:/ { m = 1; next } m && /^  name:/ { print $2; exit }' "$file")
    mv "$file" "$2/$kind.$name"
  done
}
split_documents "$work/rendered.yaml" "$work/rendered"
kinds=$(find "$work/rendered" -type f -printf '%f\n' | cut -d. -f1 | sort | tr '\n' ' ')
[[ $kinds == "Deployment HorizontalPodAutoscaler NetworkPolicy PodDisruptionBudget Secret Secret Service " ]] ||
  fail "rendered kinds: $kinds"
deployment=$work/rendered/Deployment.authsvc
# The image the kustomization names is this version's, and the Deployment refers to the Secrets by
# the names kustomize gave them.
grep -qx "        image: localhost/authsvc:$version" "$deployment" ||
  fail "the Deployment's image: $(grep 'image:' "$deployment")"
for secret in "$work"/rendered/Secret.*; do
  name=${secret#*/Secret.}
  grep -qE "(name|secretName): $name$" "$deployment" || fail "the Deployment does not use $name"
done
# What kube play ignores, read from the rendered Deployment.
for line in 'maxUnavailable: 0' 'replicas: 3' 'terminationGracePeriodSeconds: 30' \
  'runAsNonRoot: true' 'type: RuntimeDefault' 'readOnlyRootFilesystem: true' \
  'allowPrivilegeEscalation: false' '- /usr/bin/sleep' 'path: /ready' 'port: metrics' \
  'value: 0.0.0.0:9464' 'value: /run/secrets/authsvc/jwt-key'; do
  grep -qF -- "$line" "$deployment" || fail "the rendered Deployment lacks '$line'"
done
grep -q 'startupProbe:' "$deployment" || fail "no startupProbe"

# The test overlay: one replica, the key file in a hostPath directory, and on the host's network (podman
# maps declared ports only on a network of its own) no declared ports, so probes name numbers.
mkdir "$work/overlay"
mkdir "$work/kube-secret"
cp "$work/base/jwt-key" "$work/kube-secret/jwt-key"
chmod 0444 "$work/kube-secret/jwt-key"
cat >"$work/overlay/kustomization.yaml" <<YAML
bases:
  - ../base
patchesStrategicMerge:
  - podman.yaml
YAML
cat >"$work/overlay/podman.yaml" <<YAML
apiVersion: apps/v1
kind: Deployment
metadata:
  name: authsvc
spec:
  replicas: 1
  template:
    spec:
      containers:
        - name: authsvc
          ports: null
          startupProbe:
            httpGet:
              port: 8080
          livenessProbe:
            httpGet:
              port: 8080
          readinessProbe:
            httpGet:
              port: 9464
      volumes:
        - name: jwt-key
          secret: null
          hostPath:
            path: $work/kube-secret
            type: Directory
YAML
"$kubectl" kustomize "$work/overlay" >"$work/overlay.yaml"
split_documents "$work/overlay.yaml" "$work/overlay-documents"
# podman 4.3 reads the secret of a secretKeyRef as a JSON object of the Secret's data, each key's
# value in base64; kustomize writes the data as "  KEY: BASE64" lines.
for secret in "$work"/overlay-documents/Secret.*; do
  awk '
    /^data:/ { in_data = 1; next }
    /^[^ ]/ { in_data = 0 }
    in_data && /^  [^ ]/ { sub(/:$/, "", $1); data = data sep "\"" $1 "\":\"" $2 "\""; sep = "," }
    END { print "{" data "}" }
  ' "$secret" >"$secret.json"
  podman secret create "${secret#*/Secret.}" "$secret.json" >/dev/null
done
cp "$work/overlay-documents/Deployment.authsvc" "$work/play.yaml"

started=$(date +%s%N)
podman kube play --network host "$work/play.yaml" >/dev/null ||
  fail "podman kube play failed"
if wait_ready; then
  echo "ready $((($(date +%s%N) - started) / 1000000)) ms after podman kube play"
else
  fail "not ready within 30 s: $(podman ps -a --format '{{.Names}} {{.Status}}')
$(podman logs authsvc-pod-0-authsvc 2>&1 | tail -n 5)"
fi
container=$(podman ps --format '{{.Names}}' | grep -v -- '-infra$' | head -n 1)
check_accounts "$work/kube-secret/jwt-key" kubernetes
pid=$(podman inspect --format '{{.State.Pid}}' "$container")
check_process "$pid"
# The resources: two cores' quota and 256 MiB; the service sizes itself to the two cores.
limits=$(podman inspect --format '{{.HostConfig.CpuQuota}}/{{.HostConfig.CpuPeriod}} {{.HostConfig.Memory}}' "$container")
[[ $limits == "200000/100000 268435456" ]] || fail "the container's limits: $limits"
cores=$(nproc)
((cores < 2)) || cores=2
check_threads "$pid" "$cores"
[[ $(metric authsvc_cores) == "$cores" ]] || fail "authsvc_cores: $(metric authsvc_cores)"

((failures == 0)) || exit 1
