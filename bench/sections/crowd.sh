# shellcheck shell=bash
# crowd: far more clients than the cores can hash for, on connections of their own. bench/crowd
# holds 1,000 keep-alive connections of logins, then of registrations, with clients that ask again
# at once after a 503 and clients that wait as Retry-After says, and times the requests answered
# 200 apart from the refusals (what a user who got in waited), with a health client beside the
# crowd; wrk's own storm of immediate retries follows, where only the 200s per second count. The
# reference is libxcrypt's ceiling, taken from the accounts section when it ran.
#
# Rows: for logins and registrations, each with clients that ignore Retry-After and clients that
# wait as it says, "Crowd of 1000 connections, ...": accepted requests' p50 / p99 ms, requests/s
# answered 200, health p99 ms meanwhile, replies 503 (busy) / failed; then "wrk storm: ...":
# requests/s answered 200 and replies 503 (busy) / failed.
#
# Sourced by bench/run, which sets the variables this uses but does not assign; lists of figures
# travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086,SC2154

crowd_connections=1000
crowd_goodput_target=2.5

crowd_section() {
  local -A crowd
  local -a ratio
  local rep kind mode result ceiling name p99_bound storm
  local served_rps p50 p99 replies errors busy served health_p99
  p99_bound=$((queue_limit_ms + shed_margin_ms))
  for rep in $(seq "$reps"); do
    if [[ -z $ceilings || $(wc -w <<<"$ceilings") -lt $rep ]]; then
      progress "libxcrypt ceiling for the crowd, run $rep/$reps"
      read -r ceiling _ <<<"$("$tools/xcrypt_ceiling" 3)"
      ceilings+="$ceiling "
    fi
    ceiling=$(cut -d' ' -f"$rep" <<<"$ceilings")
    for kind in login register; do
      for mode in ignore retry-after; do
        progress "crowd of $crowd_connections, ${kind}s, clients that $mode Retry-After, run $rep/$reps"
        if [[ $kind == login ]]; then
          result=$("$tools/crowd" 8080 "$crowd_connections" "$account_seconds" login login \
            "$login_accounts" ${mode/ignore/})
        else
          result=$("$tools/crowd" 8080 "$crowd_connections" "$account_seconds" register \
            "crowd$rep-$mode" ${mode/ignore/})
        fi
        read -r _ served_rps p50 p99 replies errors busy served _ health_p99 _ \
          <<<"$(grep '^result ' <<<"$result")"
        crowd[$kind,$mode,rps]+="$served_rps "
        crowd[$kind,$mode,p50]+="$p50 "
        crowd[$kind,$mode,p99]+="$p99 "
        crowd[$kind,$mode,health]+="$health_p99 "
        crowd[$kind,$mode,ceiling]+="$ceiling "
        crowd[$kind,$mode,busy]=$((${crowd[$kind,$mode,busy]:-0} + busy))
        crowd[$kind,$mode,errors]=$((${crowd[$kind,$mode,errors]:-0} + errors))
        crowd[$kind,$mode,replies]=$((${crowd[$kind,$mode,replies]:-0} + replies))
        settle "a crowd of ${kind}s"
        [[ $kind == register ]] &&
          psql_db -c "DELETE FROM users WHERE email LIKE 'crowd%@bench.test'" -c "VACUUM ANALYZE users"
      done
    done
    progress "wrk storm of $crowd_connections login connections, run $rep/$reps"
    result=$(wrk_run 8080 "$crowd_connections" "$account_seconds" login.lua login "$login_accounts")
    read -r _ _ _ replies errors busy served <<<"$result"
    crowd[storm,rps]+="$(awk -v n="$served" -v s="$account_seconds" 'BEGIN { print n / s }') "
    crowd[storm,ceiling]+="$ceiling "
    crowd[storm,busy]=$((${crowd[storm,busy]:-0} + busy))
    crowd[storm,errors]=$((${crowd[storm,errors]:-0} + errors))
    crowd[storm,replies]=$((${crowd[storm,replies]:-0} + replies))
    settle "the wrk storm"
  done
  for kind in login register; do
    for mode in ignore retry-after; do
      name="Crowd of $crowd_connections connections, ${kind}s, clients that ignore Retry-After"
      [[ $kind == register ]] && name=${name/registers/registrations}
      [[ $mode == retry-after ]] && name=${name/ignore Retry-After/wait as Retry-After says}
      row "$name" "accepted requests' p50 / p99 ms" \
        "$(figure 1 ${crowd[$kind,$mode,p50]}) / $(figure 1 ${crowd[$kind,$mode,p99]})" "—" "—" \
        "$(verdict "$(median ${crowd[$kind,$mode,p99]})" le "$p99_bound") (p99 ≤ $p99_bound ms: HASH_QUEUE_LIMIT + $((shed_margin_ms / 1000)) s)"
      mapfile -t ratio < <(ratios "${crowd[$kind,$mode,rps]}" "${crowd[$kind,$mode,ceiling]}")
      row "$name" "requests/s answered 200" "$(figure 1 ${crowd[$kind,$mode,rps]})" \
        "libxcrypt ceiling $(figure 1 ${crowd[$kind,$mode,ceiling]}) hashes/s" \
        "$(figure 2 "${ratio[@]}")" \
        "$(verdict "$(median "${ratio[@]}")" ge "$crowd_goodput_target") (≥ $crowd_goodput_target)"
      row "$name" "health p99 ms meanwhile" "$(figure 1 ${crowd[$kind,$mode,health]})" "—" "—" \
        "$(verdict "$(median ${crowd[$kind,$mode,health]})" lt 50) (< 50 ms)"
      row "$name" "replies 503 (busy) / failed, of all, all runs" \
        "${crowd[$kind,$mode,busy]} / ${crowd[$kind,$mode,errors]} of ${crowd[$kind,$mode,replies]}" \
        "—" "—" "$(verdict "${crowd[$kind,$mode,errors]}" le 0) (none but 200 or 503)"
    done
  done
  storm="wrk storm: $crowd_connections login connections, each asking again as soon as a reply comes"
  mapfile -t ratio < <(ratios "${crowd[storm,rps]}" "${crowd[storm,ceiling]}")
  row "$storm" "requests/s answered 200" "$(figure 1 ${crowd[storm,rps]})" \
    "libxcrypt ceiling $(figure 1 ${crowd[storm,ceiling]}) hashes/s" "$(figure 2 "${ratio[@]}")" \
    "$(verdict "$(median "${ratio[@]}")" ge "$crowd_goodput_target") (≥ $crowd_goodput_target)"
  row "$storm" "replies 503 (busy) / failed, of all, all runs" \
    "${crowd[storm,busy]} / ${crowd[storm,errors]} of ${crowd[storm,replies]}" "—" "—" "—"
  section_notes+=("Crowd: \`crowd\` holds $crowd_connections keep-alive connections for ${account_seconds} s, each sending its next login (of $login_accounts accounts) or registration (a fresh email each) as soon as the last is answered, or, for clients that wait as Retry-After says, that many seconds after a 503; its p50 and p99 are over the replies of 200 only, from sending to the whole reply; a health client on a connection of its own asks every 20 ms meanwhile. Requests still unanswered at the end are not counted. The service answers a connection's next account request no sooner than the Retry-After it was given, so a client that ignores it is slowed down, not refused faster. The wrk storm: wrk with $crowd_connections connections (2 threads), which asks again at once after every reply; only the 200s per second count.")
}
