# shellcheck shell=bash
# memory: the service's resident memory idle, and with $idle_count idle keep-alive connections
# (idle_connections). A fresh service for every run, so memory freed by an earlier run does not
# hide the cost.
#
# Rows: "Memory, idle": RSS MiB, and of which anonymous / file-backed MiB; "Memory, N idle
# keep-alive connections": RSS MiB; "Memory, per idle connection": KiB.
#
# Sourced by bench/run, which sets the variables this uses but does not assign; lists of figures
# travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086,SC2154

memory_section() {
  local idle_rss="" idle_anon="" idle_file="" held_rss="" per_connection="" rep idle held account
  for rep in $(seq "$reps"); do
    progress "memory, run $rep/$reps"
    stop_service
    start_service
    for _ in $(seq 10); do curl -sf -o /dev/null http://127.0.0.1:8080/api/v1/health; done
    # An account of this run's own, so that the section does not depend on what others left.
    account="memory$rep-$RANDOM@bench.test"
    curl -sf -o /dev/null -X POST http://127.0.0.1:8080/user/register \
      -d "{\"Name\":\"Bench\",\"Email\":\"$account\",\"Password\":\"$password\"}" ||
      fail "registration failed"
    curl -sf -o /dev/null -X POST http://127.0.0.1:8080/user/login \
      -d "{\"Email\":\"$account\",\"Password\":\"$password\"}" || fail "login failed"
    sleep 1
    idle=$(rss_kib VmRSS)
    idle_anon+="$(mib "$(rss_kib RssAnon)") "
    idle_file+="$(mib "$(rss_kib RssFile)") "
    "$tools/idle_connections" 8080 "$idle_count" 120 >"$tmp/idle.out" 2>"$tmp/idle.err" &
    helper_pid=$!
    wait_ready idle_connections "$helper_pid" "$tmp/idle.out" "$tmp/idle.err" 60 ||
      fail "idle_connections did not get its replies in time"
    sleep 1
    held=$(rss_kib VmRSS)
    kill "$helper_pid"
    wait "$helper_pid" 2>/dev/null || true
    helper_pid=""
    idle_rss+="$(mib "$idle") "
    held_rss+="$(mib "$held") "
    per_connection+="$(awk -v a="$idle" -v b="$held" -v n="$idle_count" 'BEGIN { print (b - a) / n }') "
  done
  stop_service
  row "Memory, idle" "RSS MiB" "$(figure 1 $idle_rss)" "—" "—" \
    "$(verdict "$(median $idle_rss)" lt 16) (< 16 MiB)"
  row "Memory, idle" "of which anonymous / file-backed MiB" \
    "$(figure 1 $idle_anon) / $(figure 1 $idle_file)" "—" "—" "—"
  row "Memory, $idle_count idle keep-alive connections" "RSS MiB" "$(figure 1 $held_rss)" "—" "—" "—"
  row "Memory, per idle connection" "KiB" "$(figure 2 $per_connection)" "—" "—" \
    "$(verdict "$(median $per_connection)" lt 8) (< 8 KiB)"
  section_notes+=("Memory: VmRSS of a freshly started service after 10 health requests, a registration and a login; then with $idle_count connections that each sent one health request, read the reply and stayed open. $fd_note.")
}
