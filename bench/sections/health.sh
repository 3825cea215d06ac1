# shellcheck shell=bash
# health: the service's health route next to an nginx that answers the same path with a fixed
# "ok", wrk with 16, 64 and 256 keep-alive connections; the two sides take turns going first.
#
# Rows: "Health, N connections" for N = 16, 64, 256, each with requests/s, p50 ms and p99 ms, set
# against nginx's; the target is on requests/s at 64 connections and on every p99. Then the
# servers' CPU time per request at 64 connections, five pairs of runs whatever BENCH_REPS says:
# where wrk shares the cores requests/s wanders from run to run, and CPU per request does not.
#
# Sourced by bench/run, which sets the variables this uses but does not assign; lists of figures
# travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086,SC2154

health_section() {
  local -A health
  local -a order ratio
  local rep connections side port result rps p50 p99 measure ours theirs label decimals target
  for rep in $(seq "$reps"); do
    for connections in 16 64 256; do
      progress "health, $connections connections, run $rep/$reps"
      # Alternate who goes first so a drift in the machine's load does not favour one side.
      order=(service nginx)
      ((rep % 2 == 0)) && order=(nginx service)
      for side in "${order[@]}"; do
        port=8080
        [[ $side == nginx ]] && port=$nginx_port
        result=$(wrk_run "$port" "$connections" "$run_seconds" health.lua)
        check_errors "health on $side, $connections connections" "$result"
        read -r rps p50 p99 _ <<<"$result"
        health[$side,$connections,rps]+="$rps "
        health[$side,$connections,p50]+="$p50 "
        health[$side,$connections,p99]+="$p99 "
      done
    done
  done
  for connections in 16 64 256; do
    for measure in rps p50 p99; do
      ours=${health[service,$connections,$measure]}
      theirs=${health[nginx,$connections,$measure]}
      mapfile -t ratio < <(ratios "$ours" "$theirs")
      case $measure in
        rps) label="requests/s"; decimals=0; target="—"
          [[ $connections == 64 ]] && target="$(verdict "$(median "${ratio[@]}")" ge 1.05) (≥ 1.05)" ;;
        p50) label="p50 ms"; decimals=2; target="—" ;;
        p99) label="p99 ms"; decimals=2
          target="$(verdict "$(median "${ratio[@]}")" le 1.0) (≤ 1.0)" ;;
      esac
      row "Health, $connections connections" "$label" "$(figure "$decimals" $ours)" \
        "nginx $(figure "$decimals" $theirs)" "$(figure 2 "${ratio[@]}")" "$target"
    done
  done
  health_cpu_rows
  section_notes+=("nginx $(nginx -v 2>&1 | sed 's|.*/||'): 2 workers, access log off, \`return 200 \"ok\"\` on the health path, keepalive_requests raised so that, like the service, it never closes a busy keep-alive connection.")
}

# "Health, 64 connections": the server's CPU microseconds per request served (the service's
# process; nginx's master and workers), beside nginx's, the median of five pairs.
health_cpu_rows() {
  local -a ours=() theirs=() ratio order
  local rep side port pid before after served result per_request
  for rep in 1 2 3 4 5; do
    progress "health CPU per request, 64 connections, pair $rep/5"
    order=(service nginx)
    ((rep % 2 == 0)) && order=(nginx service)
    for side in "${order[@]}"; do
      port=8080 pid=$service_pid
      [[ $side == nginx ]] && port=$nginx_port pid=$nginx_pid
      before=$(tree_cpu_ms "$pid")
      result=$(wrk_run "$port" 64 "$run_seconds" health.lua)
      after=$(tree_cpu_ms "$pid")
      check_errors "health on $side, 64 connections" "$result"
      read -r _ _ _ _ _ _ served <<<"$result"
      per_request=$(awk -v a="$before" -v b="$after" -v n="$served" \
        'BEGIN { printf "%.2f", (n > 0 ? (b - a) * 1000 / n : 0) }')
      if [[ $side == service ]]; then ours+=("$per_request"); else theirs+=("$per_request"); fi
    done
  done
  mapfile -t ratio < <(ratios "${ours[*]}" "${theirs[*]}")
  row "Health, 64 connections" "server CPU µs per request" "$(figure 2 "${ours[@]}")" \
    "nginx $(figure 2 "${theirs[@]}")" "$(figure 2 "${ratio[@]}")" \
    "$(verdict "$(median "${ratio[@]}")" le 0.9) (≤ 0.9)"
}
