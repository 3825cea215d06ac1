# shellcheck shell=bash
# load: the health route's p99 while 32 login connections keep every core busy, next to the same
# health load without logins. The health client is paced (16 connections, a request every 10 ms
# each) so that it does not take a core from the logins itself. The service's CPU use meanwhile
# shows whether the logins did keep every core busy.
#
# Rows: "Health under login load (32 login connections)": p99 ms, login requests/s meanwhile
# (beside libxcrypt's ceiling when the accounts or crowd section measured it), and the service's
# CPU meanwhile in cores.
#
# Sourced by bench/run, which sets the variables this uses but does not assign; lists of figures
# travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086,SC2154

# Login connections beside the health client: enough to keep every core busy even with several
# hashes interleaved per core.
load_connections=32

load_section() {
  local -a ratio
  local quiet_p99="" loaded_p99="" loaded_logins="" loaded_cores="" rep result
  local cpu_before cpu_after start_ms end_ms scenario reference all_cores=""
  for rep in $(seq "$reps"); do
    progress "health under login load, run $rep/$reps"
    result=$(wrk_run 8080 16 "$run_seconds" health.lua 10)
    quiet_p99+="$(cut -d' ' -f3 <<<"$result") "
    wrk_run 8080 "$load_connections" $((run_seconds + 2)) login.lua login "$login_accounts" \
      >"$tmp/load" &
    helper_pid=$!
    sleep 1
    cpu_before=$(service_cpu_ms)
    start_ms=$(now_ms)
    result=$(wrk_run 8080 16 "$run_seconds" health.lua 10)
    cpu_after=$(service_cpu_ms)
    end_ms=$(now_ms)
    check_errors "health under load" "$result"
    wait "$helper_pid" || fail "the login load failed"
    helper_pid=""
    check_errors "login load beside health" "$(cat "$tmp/load")"
    loaded_p99+="$(cut -d' ' -f3 <<<"$result") "
    loaded_logins+="$(cut -d' ' -f1 "$tmp/load") "
    loaded_cores+="$(awk -v a="$cpu_before" -v b="$cpu_after" -v s="$start_ms" -v e="$end_ms" \
      'BEGIN { print (e > s ? (b - a) / (e - s) : 0) }') "
    settle "the login load beside health"
  done
  scenario="Health under login load ($load_connections login connections)"
  mapfile -t ratio < <(ratios "$loaded_p99" "$quiet_p99")
  row "$scenario" "p99 ms" "$(figure 2 $loaded_p99)" "without load $(figure 2 $quiet_p99)" \
    "$(figure 2 "${ratio[@]}")" "$(verdict "$(median $loaded_p99)" lt 10) (< 10 ms)"
  reference="—"
  [[ -n $ceilings ]] && reference="libxcrypt ceiling $(figure 1 $ceilings) hashes/s"
  row "$scenario" "login requests/s meanwhile" "$(figure 1 $loaded_logins)" "$reference" "—" "—"
  for _ in $loaded_cores; do all_cores+="$(nproc) "; done
  mapfile -t ratio < <(ratios "$loaded_cores" "$all_cores")
  row "$scenario" "service CPU meanwhile, cores" "$(figure 2 $loaded_cores)" "$(nproc) cores" \
    "$(figure 2 "${ratio[@]}")" "—"
  section_notes+=("Health under load: 16 connections paced at one request per 10 ms each, while a second wrk runs logins on $load_connections connections; the service's CPU meanwhile is its user+system time over the health run's wall-clock time.")
}
