# shellcheck shell=bash
# accounts: logins and registrations through wrk at 1, 2, 8, 32 and 128 connections, and at 128
# once more with clients that wait as Retry-After says, next to libxcrypt's cost-10 ceiling
# (xcrypt_ceiling), which it measures before each run and leaves in $ceilings for crowd and load.
# Requests/s counts 200 replies only and is set against libxcrypt's hashes/s on one thread per
# core. Besides, the service's CPU time per request is set against libxcrypt's CPU time per hash:
# on a shared machine a process with more threads than cores gets a larger share of the cores
# than the one-thread-per-core ceiling, and CPU time does not depend on that share.
#
# Rows, logins first, then registrations, one group per connection count: "Login, N connections"
# (or "Registration, ..."): requests/s answered 200, service CPU ms per request answered 200, and
# p50 / p99 ms; at 128 connections also the replies 503 (busy) / failed.
#
# Sourced by bench/run, which sets the variables this uses but does not assign; lists of figures
# travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086,SC2154

# Connection counts for logins and registrations; the largest one is there to overload the
# service, which should then shed requests with 503 rather than fail or let latency grow.
account_connections=(1 2 8 32 128)
overload_connections=${account_connections[-1]}
# wrk retries at once after a 503; the overload is run once more with clients that wait as the
# reply's Retry-After says, which is what the header asks of them.
account_runs=("${account_connections[@]}" "$overload_connections-retry-after")

accounts_section() {
  local -A account
  local -a ratio
  local ceiling_cpus="" rep run connections polite kind name result cpu_before cpu_after
  local ceiling ceiling_cpu rps p50 p99 replies errors busy served
  local ours target reference ratio_text p50_bound p99_bound
  for rep in $(seq "$reps"); do
    progress "libxcrypt ceiling, run $rep/$reps"
    read -r ceiling ceiling_cpu <<<"$("$tools/xcrypt_ceiling" 3)"
    ceilings+="$ceiling "
    ceiling_cpus+="$ceiling_cpu "
    for run in "${account_runs[@]}"; do
      read -r connections polite <<<"${run/-/ }"
      progress "login and registration, $connections connections${polite:+ ($polite)}, run $rep/$reps"
      for kind in login register; do
        cpu_before=$(service_cpu_ms)
        if [[ $kind == login ]]; then
          result=$(wrk_run 8080 "$connections" "$account_seconds" login.lua login "$login_accounts" \
            $polite)
        else
          result=$(wrk_run 8080 "$connections" "$account_seconds" register.lua "r$rep-c$run" $polite)
        fi
        cpu_after=$(service_cpu_ms)
        read -r rps p50 p99 replies errors busy served <<<"$result"
        if [[ $connections == "$overload_connections" ]]; then
          # Shedding is expected here; its counts get rows of their own.
          account[$kind,$run,replies]=$((${account[$kind,$run,replies]:-0} + replies))
          account[$kind,$run,errors]=$((${account[$kind,$run,errors]:-0} + errors))
          account[$kind,$run,busy]=$((${account[$kind,$run,busy]:-0} + busy))
        else
          check_errors "$kind, $connections connections" "$result"
        fi
        account[$kind,$run,rps]+="$rps "
        account[$kind,$run,p50]+="$p50 "
        account[$kind,$run,p99]+="$p99 "
        account[$kind,$run,cpu]+="$(awk -v a="$cpu_before" -v b="$cpu_after" -v n="$served" \
          'BEGIN { print (n > 0 ? (b - a) / n : 0) }') "
        account[$kind,$run,ceiling]+="$ceiling "
        account[$kind,$run,ceiling_cpu]+="$ceiling_cpu "
        settle "$kind on $connections connections"
        # The next logins then look up the same small table as the first ones did: without an
        # index on email every login scans it.
        if [[ $kind == register ]]; then
          psql_db -c "DELETE FROM users WHERE email LIKE 'r%@bench.test'" -c "VACUUM ANALYZE users"
        fi
      done
    done
  done
  p50_bound=$(awk -v x="$(median $ceiling_cpus)" 'BEGIN { printf "%.1f", 1.1 * x + 5 }')
  p99_bound=$((queue_limit_ms + shed_margin_ms))
  for kind in login register; do
    for run in "${account_runs[@]}"; do
      read -r connections polite <<<"${run/-/ }"
      name="Login, $connections connection"
      [[ $kind == register ]] && name="Registration, $connections connection"
      ((connections == 1)) || name+="s"
      [[ -n $polite ]] && name+=", clients wait as Retry-After says"
      ours=${account[$kind,$run,rps]}
      mapfile -t ratio < <(ratios "$ours" "${account[$kind,$run,ceiling]}")
      target="—"
      ((connections >= 8)) && target="$(verdict "$(median "${ratio[@]}")" ge 2.0) (≥ 2.0)"
      ((connections >= 32)) && target="$(verdict "$(median "${ratio[@]}")" ge 3.5) (≥ 3.5)"
      row "$name" "requests/s answered 200" "$(figure 1 $ours)" \
        "libxcrypt ceiling $(figure 1 $ceilings) hashes/s" "$(figure 2 "${ratio[@]}")" "$target"
      mapfile -t ratio < <(ratios "${account[$kind,$run,cpu]}" "${account[$kind,$run,ceiling_cpu]}")
      row "$name" "service CPU ms per request answered 200" "$(figure 1 ${account[$kind,$run,cpu]})" \
        "libxcrypt $(figure 1 $ceiling_cpus) CPU ms per hash" "$(figure 2 "${ratio[@]}")" "—"
      reference="—" ratio_text="—" target="—"
      if ((connections == 1)); then
        # One request at a time runs as one lane: it should take about as long as one hash.
        mapfile -t ratio < <(ratios "${account[$kind,$run,p50]}" "${account[$kind,$run,ceiling_cpu]}")
        reference="libxcrypt $(figure 1 $ceiling_cpus) CPU ms per hash"
        ratio_text="$(figure 2 "${ratio[@]}") (p50)"
        target="$(verdict "$(median ${account[$kind,$run,p50]})" le "$p50_bound") (p50 ≤ 1.1 × libxcrypt + 5 ms = $p50_bound ms)"
      elif [[ $connections == "$overload_connections" ]]; then
        target="$(verdict "$(median ${account[$kind,$run,p99]})" le "$p99_bound") (p99 ≤ $p99_bound ms: HASH_QUEUE_LIMIT + $((shed_margin_ms / 1000)) s)"
      fi
      row "$name" "p50 / p99 ms" \
        "$(figure 1 ${account[$kind,$run,p50]}) / $(figure 1 ${account[$kind,$run,p99]})" \
        "$reference" "$ratio_text" "$target"
      if [[ $connections == "$overload_connections" ]]; then
        row "$name" "replies 503 (busy) / failed, of all, all runs" \
          "${account[$kind,$run,busy]} / ${account[$kind,$run,errors]} of ${account[$kind,$run,replies]}" \
          "—" "—" "$(verdict "${account[$kind,$run,errors]}" le 0) (none but 200 or 503)"
      fi
    done
  done
  section_notes+=("Login and registration: wrk runs of ${account_seconds} s; $login_accounts accounts registered through the service beforehand; registrations use a fresh email per request, and their rows are deleted after each run so that later logins look up the same small table. The service runs with HASH_QUEUE_LIMIT=$((queue_limit_ms / 1000))s. Requests/s counts 200 replies only; p50 and p99 are over all replies, the fast 503s included; failed means a failed connect, read or write, a timeout (10 s) or a status other than 200 and 503. wrk sends a connection's next request as soon as the reply arrives, 503 or not; in the runs where clients wait as Retry-After says, each 503 makes one of the wrk thread's connections wait that long (1 s) first. The ceiling is libxcrypt crypt_rn at cost 10 on one thread per core for 3 s (\`xcrypt_ceiling\`), measured before each run's logins; its CPU ms per hash is the reference for the p50 at one connection, which is wall-clock time and so also grows when other work takes the cores. CPU ms per request is the service's user+system time during the wrk run divided by the 200 replies (PostgreSQL's own time not included); it does not depend on the share of the machine the service got, which on a shared machine grows with its thread count. Between runs the script waits until the service is idle.")
}
