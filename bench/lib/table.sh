# shellcheck shell=bash
# The table bench/run prints: the rows the sections add, the notes under it, and the writer.
#
# Sourced by bench/run, which sets the variables this uses but does not assign.
# shellcheck disable=SC2154

rows=()
notes=()          # what went wrong or looked odd while measuring, one line each
section_notes=()  # how each section that ran measured, one line each
# row SCENARIO FIGURE SERVICE REFERENCE RATIO TARGET
row() {
  rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |")
}

# Prints the table with the machine, the commit and the notes under it, and writes it to
# $results/latest.md as well.
write_table() {
  local load_after commit note
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD 2>/dev/null || commit+=" (with uncommitted changes)"
  {
    echo "| Scenario | Figure | Service | Reference | Ratio | Target |"
    echo "|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
    echo
    echo "Each figure: median (min–max) of $reps runs; ratios are taken run by run against the reference measured beside it."
    echo
    echo "- Commit $commit, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)); load average before $load_before, after $load_after."
    [[ $only == "$sections" ]] || echo "- Only these sections ran (BENCH_ONLY): $only."
    echo "- All traffic on $network; wrk runs of ${run_seconds} s, 2 threads (1 for a single connection), keep-alive."
    for note in "${section_notes[@]}" "${notes[@]}"; do echo "- $note"; done
  } >"$tmp/table.md"
  mkdir -p "$results"
  cp "$tmp/table.md" "$results/latest.md"
  cat "$tmp/table.md"
}
