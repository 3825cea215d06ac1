# shellcheck shell=bash
# health: the service's health route next to an nginx that answers the same path with a fixed
# "ok", wrk with 16, 64 and 256 keep-alive connections; the two sides take turns going first.
#
# Rows: "Health, N connections" for N = 16, 64, 256, each with requests/s, p50 ms and p99 ms, set
# against nginx's; the target is on requests/s at 64 connections and on every p99.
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
  section_notes+=("nginx $(nginx -v 2>&1 | sed 's|.*/||'): 2 workers, access log off, \`return 200 \"ok\"\` on the health path, keepalive_requests raised so that, like the service, it never closes a busy keep-alive connection.")
}
