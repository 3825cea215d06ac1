# shellcheck shell=bash
# bcrypt: CPU ms per cost-10 hash in one process (bcrypt_bench, Google Benchmark), ours next to
# libxcrypt: through HashPassword and ComparePassword, and the bcrypt core with several lanes at
# once.
#
# Rows: "bcrypt cost 10, hash (HashPassword)", "bcrypt cost 10, compare (ComparePassword)", then
# "bcrypt cost 10, N lanes at once" for each lane count (1 lane, 2 lanes, ...), each in CPU ms per
# hash set against libxcrypt's.
#
# Sourced by bench/run, which sets the variables this uses but does not assign; lists of figures
# travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086,SC2154

# Lane counts shown for the bcrypt core: 1 to 4, which the service uses, and 6, the most the core
# runs at once.
bcrypt_lanes=(1 2 3 4 6)

# CPU ms per hash of each benchmark run in the CSV, by name: the ms_per_hash counter, the CPU
# time of the benchmark's thread divided by the hashes it made (the wall clock of a shared machine
# counts other people's work too).
per_hash() {  # NAME
  awk -F, -v name="\"$1\"" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"ms_per_hash\"") column = i; next }
    $1 == name && column { print $column }' "$tmp/bcrypt.csv" | xargs
}
bcrypt_section() {
  local -a ratio
  local bcrypt_reps lane_list xcrypt ours bench label lanes target
  lane_list=$(IFS='|'; echo "${bcrypt_lanes[*]}")
  bcrypt_reps=$((reps < 5 ? 5 : reps))
  progress "bcrypt micro-benchmark, $bcrypt_reps repetitions"
  "$tools/bcrypt_bench" --benchmark_filter="^(Ours|OursCompare|Libxcrypt|Lanes/lanes:($lane_list))\$" \
    --benchmark_repetitions="$bcrypt_reps" --benchmark_enable_random_interleaving=true \
    --benchmark_format=csv >"$tmp/bcrypt.csv" 2>/dev/null || fail "bcrypt_bench failed"
  xcrypt=$(per_hash Libxcrypt)
  [[ -n $xcrypt ]] || fail "bcrypt_bench reported nothing for libxcrypt"
  for bench in Ours OursCompare; do
    ours=$(per_hash "$bench")
    mapfile -t ratio < <(ratios "$ours" "$xcrypt")
    label="hash (HashPassword)"
    [[ $bench == OursCompare ]] && label="compare (ComparePassword)"
    row "bcrypt cost 10, $label" "CPU ms per hash" "$(figure 1 $ours)" \
      "libxcrypt $(figure 1 $xcrypt)" "$(figure 2 "${ratio[@]}")" \
      "$(verdict "$(median "${ratio[@]}")" le 1.0) (≤ 1.0)"
  done
  for lanes in "${bcrypt_lanes[@]}"; do
    ours=$(per_hash "Lanes/lanes:$lanes")
    mapfile -t ratio < <(ratios "$ours" "$xcrypt")
    target="—"
    ((lanes == 1)) && target="$(verdict "$(median "${ratio[@]}")" le 1.0) (≤ 1.0)"
    label="$lanes lanes"
    ((lanes == 1)) && label="1 lane"
    row "bcrypt cost 10, $label at once" "CPU ms per hash" "$(figure 1 $ours)" \
      "libxcrypt $(figure 1 $xcrypt)" "$(figure 2 "${ratio[@]}")" "$target"
  done
  section_notes+=("bcrypt: Google Benchmark (\`bcrypt_bench\`), $bcrypt_reps repetitions interleaved at random, CPU time per hash (the wall clock counts other work on a shared machine). Hash and compare go through the service's HashPassword and ComparePassword (one lane); the lanes rows call the bcrypt core, with n passwords hashed interleaved in one call and the call's CPU time divided by n. Ratios are ours / libxcrypt per hash, repetition by repetition.")
}
