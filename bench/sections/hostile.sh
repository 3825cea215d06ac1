# shellcheck shell=bash
# hostile: clients that try to wear the service down, each run on a fresh service with its
# defaults: stalled request heads (stalled_heads), clients that read no reply (non_readers), and
# the service under a low open-file limit offered more idle connections than it fits; a new
# client's health request is timed meanwhile.
#
# Rows: "Stalled heads, fresh service": RSS idle before; per round "Stalled heads, round R: ...":
# peak RSS while they send and hold, and "Stalled heads, round R, 3 s after they closed": RSS;
# "Stalled heads, every round": connections the service closed, and its CPU s; "Stalled heads,
# health on a new connection every 200 ms meanwhile"; "300 clients that send 20000 pipelined
# health requests each and read no reply": connections closed, s to the first / last close, peak
# send queues, health meanwhile; "Open-file limit 1024, 1100 idle keep-alive connections
# offered": a new client's health request, idle connections closed, "Too many open files"
# records in the service's log.
#
# Sourced by bench/run, which sets the variables this uses but does not assign; lists of figures
# travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086,SC2154

# Stalled heads: one service process takes several rounds of many connections that each send a
# large request head and never finish it. Its resident memory is sampled meanwhile and read again
# a few seconds after they close, which shows whether memory goes back and whether it grows round
# after round; a new client's health request is timed meanwhile.
stalled_count=2000
stalled_bytes=$((1 << 20))
stalled_rounds=3
# Held this long once every head is sent: well inside REQUEST_HEAD_TIMEOUT (20 s), so that what
# closes them is the budget for unfinished heads, not the deadline.
stalled_hold=5
# From their close to the memory reading: the service trims about once a second.
stalled_settle=3
# Clients that send pipelined health requests as fast as the service takes them and read no reply
# (bench/non_readers): far more replies each than a send buffer the system would grow by itself
# holds, against the default REPLY_STALL_TIMEOUT.
non_readers_count=300
non_readers_requests=20000
reply_stall_s=20
# The service under this open-file limit, offered more idle keep-alive connections than it fits.
fd_limit=1024
fd_idle=1100

# One health request on a new connection: "STATUS MILLISECONDS"; status 000 when it got no reply
# within 5 s.
timed_health() {
  local out
  out=$(curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}' \
    http://127.0.0.1:8080/api/v1/health) || true
  awk -v o="${out:-000 5}" 'BEGIN { split(o, f, " "); printf "%s %.2f\n", f[1], f[2] * 1000 }'
}

# The service's VmRSS in KiB every 100 ms, one line each, while $tmp/sampling exists (a flag
# rather than a signal, so that a sample is never cut in half; the loop ends with $tmp too).
sample_rss() {
  local key value
  while [[ -e $tmp/sampling ]]; do
    while read -r key value _; do
      if [[ $key == VmRSS: ]]; then echo "$value"; fi
    done 2>/dev/null <"/proc/$service_pid/status" || true
    sleep 0.1
  done
}

# timed_health every 200 ms while $tmp/probing exists.
probe_health() {
  while [[ -e $tmp/probing ]]; do
    timed_health
    sleep 0.2
  done
}

# "median max failed count" of timed_health lines in a file; a failed request counts as 5 s.
probe_summary() {  # FILE
  awk '{ ms = $1 == "200" ? $2 : 5000; failed += ($1 != "200"); print ms, failed }' "$1" |
    sort -g | awk '{ v[NR] = $1; if ($2 > f) f = $2 } END {
      if (NR == 0) { print 0, 0, 0, 0; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[NR], f + 0, NR }'
}

stalled_round() {  # REP ROUND
  local sampler prober client result count sent closed timed_out other failed peak after cpu
  progress "hostile clients, stalled heads, round $2/$stalled_rounds, run $1/$reps"
  cpu=$(service_cpu_ms)
  touch "$tmp/sampling" "$tmp/probing"
  sample_rss >"$tmp/rss" &
  sampler=$!
  probe_health >"$tmp/probes" &
  prober=$!
  "$tools/stalled_heads" 8080 "$stalled_count" "$stalled_bytes" 120 \
    >"$tmp/stalled.out" 2>"$tmp/stalled.err" &
  client=$!
  helper_pid="$client $sampler $prober"
  if wait_ready stalled_heads "$client" "$tmp/stalled.out" "$tmp/stalled.err" 60; then
    sleep "$stalled_hold"
  else
    notes+=("stalled heads, round $2 of run $1: not every head was sent or closed within 60 s")
  fi
  kill "$client"
  wait "$client" || fail "stalled_heads failed: $(cat "$tmp/stalled.err")"
  hostile[cpu]+="$(awk -v a="$cpu" -v b="$(service_cpu_ms)" 'BEGIN { print (b - a) / 1000 }') "
  rm -f "$tmp/sampling" "$tmp/probing"
  wait "$sampler" "$prober" || true
  helper_pid=""
  result=$(grep '^result ' "$tmp/stalled.out") || fail "stalled_heads printed no result"
  read -r _ count sent _ closed timed_out other failed <<<"$result"
  hostile[closed]+="$closed "
  hostile[timed_out]=$((${hostile[timed_out]:-0} + timed_out))
  hostile[other]=$((${hostile[other]:-0} + other))
  hostile[failed]=$((${hostile[failed]:-0} + failed))
  [[ $sent -eq $count || $closed -gt 0 ]] ||
    notes+=("stalled heads: only $sent of $count heads were sent whole")
  peak=$(sort -g "$tmp/rss" | tail -n 1)
  [[ -n $peak ]] || fail "no memory samples during stalled heads"
  hostile[peak,$2]+="$(mib "$peak") "
  cat "$tmp/probes" >>"$tmp/probes.all"
  sleep "$stalled_settle"
  after=$(rss_kib VmRSS)
  hostile[after,$2]+="$(mib "$after") "
}

# The sum of the service's sockets' send queues (ss's skmem w, overhead included) in KiB, every
# 100 ms while $tmp/sampling exists.
sample_send_queues() {
  while [[ -e $tmp/sampling ]]; do
    ss -tmnH '( sport = :8080 )' | awk -F'[(,]' '/skmem:/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^w[0-9]+$/) sum += substr($i, 2) }
      END { print sum / 1024 }'
    sleep 0.1
  done
}

non_readers_round() {  # REP
  local sampler prober result count closed first last failed
  progress "hostile clients, $non_readers_count that read no reply, run $1/$reps"
  touch "$tmp/sampling" "$tmp/probing"
  sample_send_queues >"$tmp/sendq" &
  sampler=$!
  probe_health >"$tmp/nr_probes" &
  prober=$!
  helper_pid="$sampler $prober"
  "$tools/non_readers" 8080 "$non_readers_count" "$non_readers_requests" $((reply_stall_s + 40)) \
    >"$tmp/nr.out" 2>"$tmp/nr.err" || fail "non_readers failed: $(cat "$tmp/nr.err")"
  rm -f "$tmp/sampling" "$tmp/probing"
  wait "$sampler" "$prober" || true
  helper_pid=""
  result=$(grep '^result ' "$tmp/nr.out") || fail "non_readers printed no result"
  read -r _ count closed first last failed <<<"$result"
  hostile[nr_closed]+="$closed "
  hostile[nr_first]+="$first "
  hostile[nr_last]+="$last "
  ((failed == 0)) || notes+=("non-readers, run $1: $failed of $count connections could not be opened")
  hostile[nr_queues]+="$(sort -g "$tmp/sendq" | tail -n 1 | awk '{ print $1 / 1024 }') "
  cat "$tmp/nr_probes" >>"$tmp/nr_probes.all"
}

# The last count of connections the service closed in a stalled_heads status line.
closed_so_far() { awk '$1 == "status" { closed = $4 } END { print closed + 0 }' "$1"; }

descriptor_limit() {  # REP
  local err_start limits client result answered ms failed
  progress "hostile clients, open-file limit $fd_limit, run $1/$reps"
  stop_service
  err_start=$(($(stat -c %s "$tmp/service.err") + 1))
  start_service "$fd_limit"
  limits=$(awk '/^Max open files/ { print $4 "/" $5 }' "/proc/$service_pid/limits")
  [[ $limits == "$fd_limit/$fd_limit" ]] || fail "the service's open-file limit is $limits"
  # stalled_heads with whole health requests rather than idle_connections: it keeps its
  # connections when some are never answered, so a service that stops accepting is measured
  # rather than ending the scenario.
  "$tools/stalled_heads" 8080 "$fd_idle" 0 120 >"$tmp/fill.out" 2>"$tmp/fill.err" &
  client=$!
  helper_pid=$client
  wait_ready stalled_heads "$client" "$tmp/fill.out" "$tmp/fill.err" 15 || true
  sleep 1
  hostile[fd_closed]+="$(closed_so_far "$tmp/fill.out") "
  : >"$tmp/fresh"
  for _ in $(seq 5); do
    timed_health >>"$tmp/fresh"
    sleep 0.2
  done
  sleep 0.2
  hostile[fd_closed_after]+="$(closed_so_far "$tmp/fill.out") "
  kill "$client"
  wait "$client" || fail "stalled_heads failed: $(cat "$tmp/fill.err")"
  # shellcheck disable=SC2034  # cleanup reads it
  helper_pid=""
  result=$(grep '^result ' "$tmp/fill.out") || fail "stalled_heads printed no result"
  read -r _ _ _ answered _ <<<"$result"
  [[ $answered -eq $fd_idle ]] ||
    notes+=("open-file limit, run $1: only $answered of the $fd_idle idle connections were answered within 15 s, and the service closed $(closed_so_far "$tmp/fill.out") of them")
  read -r ms _ _ _ <<<"$(probe_summary "$tmp/fresh")"
  hostile[fd_median]+="$ms "
  read -r _ ms failed _ <<<"$(probe_summary "$tmp/fresh")"
  hostile[fd_max]+="$ms "
  hostile[fd_failed]=$((${hostile[fd_failed]:-0} + failed))
  hostile[fd_count]=$((${hostile[fd_count]:-0} + 5))
  hostile[emfile]+="$(tail -c +"$err_start" "$tmp/service.err" |
    grep -c 'Too many open files' || true) "
  stop_service
}

hostile_section() {
  local -A hostile
  local -a ratio
  local rep round before quiet="" median maximum failed count probes_failed=0 probes=0
  : >"$tmp/nr_probes.all"
  for rep in $(seq "$reps"); do
    progress "hostile clients, a fresh service, run $rep/$reps"
    stop_service
    start_service
    for _ in $(seq 10); do curl -sf -o /dev/null http://127.0.0.1:8080/api/v1/health; done
    sleep 1
    before=$(rss_kib VmRSS)
    hostile[before]+="$(mib "$before") "
    : >"$tmp/probes.all"
    for _ in $(seq 5); do timed_health; done >"$tmp/quiet"
    read -r median _ <<<"$(probe_summary "$tmp/quiet")"
    quiet+="$median "
    for round in $(seq "$stalled_rounds"); do stalled_round "$rep" "$round"; done
    read -r median maximum failed count <<<"$(probe_summary "$tmp/probes.all")"
    hostile[probe_median]+="$median "
    hostile[probe_max]+="$maximum "
    probes_failed=$((probes_failed + failed))
    probes=$((probes + count))
    non_readers_round "$rep"
    descriptor_limit "$rep"
  done

  local heads="$stalled_count × $((stalled_bytes >> 20)) MiB unfinished heads"
  row "Stalled heads, fresh service" "RSS MiB idle before" "$(figure 1 ${hostile[before]})" \
    "—" "—" "—"
  for round in $(seq "$stalled_rounds"); do
    mapfile -t ratio < <(ratios "${hostile[peak,$round]}" "${hostile[before]}")
    row "Stalled heads, round $round: $heads" "peak RSS MiB while they send and hold" \
      "$(figure 1 ${hostile[peak,$round]})" "idle before $(figure 1 ${hostile[before]})" \
      "$(figure 2 "${ratio[@]}")" \
      "$(verdict "$(median ${hostile[peak,$round]})" lt 200) (< 200 MiB)"
    mapfile -t ratio < <(ratios "${hostile[after,$round]}" "${hostile[before]}")
    row "Stalled heads, round $round, ${stalled_settle} s after they closed" "RSS MiB" \
      "$(figure 1 ${hostile[after,$round]})" "idle before $(figure 1 ${hostile[before]})" \
      "$(figure 2 "${ratio[@]}")" "$(verdict "$(median "${ratio[@]}")" le 2.0) (≤ 2.0 × idle)"
  done
  row "Stalled heads, every round" "connections closed by the service, of $stalled_count" \
    "$(figure 0 ${hostile[closed]})" "—" "—" "—"
  row "Stalled heads, every round" "service CPU s from the first connection to the close" \
    "$(figure 1 ${hostile[cpu]})" "—" "—" "—"
  mapfile -t ratio < <(ratios "${hostile[probe_median]}" "$quiet")
  row "Stalled heads, health on a new connection every 200 ms meanwhile" \
    "ms median / max; failed" \
    "$(figure 1 ${hostile[probe_median]}) / $(figure 1 ${hostile[probe_max]}); $probes_failed of $probes" \
    "before, quiet: $(figure 1 $quiet)" "$(figure 2 "${ratio[@]}") (median)" \
    "$(verdict "$probes_failed" le 0) (every one answered 200)"
  local readers="$non_readers_count clients that send $non_readers_requests pipelined health requests each and read no reply"
  row "$readers" "closed by the service, of $non_readers_count" "$(figure 0 ${hostile[nr_closed]})" \
    "—" "—" "$(verdict "$(median ${hostile[nr_closed]})" ge "$non_readers_count") (all)"
  row "$readers" "s from the stall to the first / the last close" \
    "$(figure 1 ${hostile[nr_first]}) / $(figure 1 ${hostile[nr_last]})" "—" "—" \
    "$(verdict "$(maximum ${hostile[nr_last]})" le $((reply_stall_s + 1))) (last ≤ REPLY_STALL_TIMEOUT + 1 s, in every run)"
  row "$readers" "peak of the service's send queues, MiB" "$(figure 1 ${hostile[nr_queues]})" \
    "—" "—" "$(verdict "$(maximum ${hostile[nr_queues]})" le 64) (≤ 64 MiB, in every run)"
  read -r median maximum failed count <<<"$(probe_summary "$tmp/nr_probes.all")"
  row "$readers" "health on a new connection every 200 ms meanwhile, ms median / max; failed" \
    "$median / $maximum; $failed of $count" "—" "—" "$(verdict "$failed" le 0) (every one answered 200)"
  local scenario="Open-file limit $fd_limit, $fd_idle idle keep-alive connections offered"
  row "$scenario" "a new client's health request, ms median / max; failed" \
    "$(figure 1 ${hostile[fd_median]}) / $(figure 1 ${hostile[fd_max]}); ${hostile[fd_failed]} of ${hostile[fd_count]}" \
    "—" "—" "$(verdict "$(maximum ${hostile[fd_max]})" le 1000) (every one within 1 s, in every run)"
  row "$scenario" "idle connections closed by the service: after the fill / after 5 new clients" \
    "$(figure 0 ${hostile[fd_closed]}) / $(figure 0 ${hostile[fd_closed_after]})" "—" "—" "—"
  row "$scenario" "\"Too many open files\" records in the service's log" \
    "$(figure 0 ${hostile[emfile]})" "—" "—" \
    "$(verdict "$(maximum ${hostile[emfile]})" le 0) (none, in any run)"
  ((${hostile[timed_out]:-0} == 0)) ||
    notes+=("stalled heads: ${hostile[timed_out]} connections were answered 408 (head deadline) before the service closed them")
  ((${hostile[other]:-0} == 0)) ||
    notes+=("stalled heads: ${hostile[other]} connections got a reply other than 408 before the service closed them")
  ((${hostile[failed]:-0} == 0)) ||
    notes+=("stalled heads: ${hostile[failed]} connections could not be opened")
  section_notes+=("Hostile clients: a fresh service per run, with its defaults (REQUEST_HEAD_TIMEOUT 20 s, UNFINISHED_HEADS_BUDGET 64 MiB). Stalled heads (\`stalled_heads\`): $stalled_rounds rounds on the same process; in each, $stalled_count connections send $((stalled_bytes >> 20)) MiB of one request head each (request line, Host, one header whose value never ends) as fast as they can, are held until ${stalled_hold} s after every head was in its socket or closed, and are then closed by the client; VmRSS sampled every 100 ms from the first connection to the close gives the peak, and is read again ${stalled_settle} s after the close; the service's CPU time (user+system) is over the same stretch. Idle before: after 10 health requests and 1 s. A connection counts as closed by the service when it reset or ended the connection while the client held it. Health meanwhile: curl on a new connection every 200 ms through every round (time_total, connect included; a request without a reply in 5 s fails and counts as 5 s); the quiet reference is 5 such requests before the first round. Open-file limit: the service started with \`ulimit -n $fd_limit\` (soft and hard), then $fd_idle connections (\`stalled_heads\` with whole requests) each send a health request, read the reply and stay open, also when never answered; once all are answered or closed (at most 15 s) and 1 s more, 5 health requests by curl on new connections, 200 ms apart (a request without a reply in 5 s counts as 5 s). The log count is over the service's standard error from its start to the end of the scenario. Clients that read no reply (\`non_readers\`): once per run, after the stalled heads, $non_readers_count connections with a 4 KiB receive buffer send $non_readers_requests health requests each, back to back, as fast as the service takes them, and read nothing; the clock starts when none has taken a byte for 0.5 s; a connection counts as closed when the service reset or ended it; the send queues are the sum of \`ss -tm\`'s w over the service's sockets, sampled every 100 ms.")
}
