# shellcheck shell=bash
# Lists of figures travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086
#
# Statistics for bench/run: the median, min and max of a run's figures, ratios run by run,
# the "median (min–max)" text of a cell and the verdict against a target.

# "median min max" of the arguments.
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'; }
# Element-wise a/b of two equally long lists given as "a1 a2 ... / b1 b2 ...".
ratios() {
  awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x, " "); split(b, y, " ");
    for (i = 1; i <= n; i++) printf "%.4f\n", (y[i] > 0 ? x[i] / y[i] : 0) }'
}
# "median (min–max)" with the given number of decimals.
figure() {
  local decimals=$1; shift
  [[ $# -gt 0 ]] || { echo "—"; return; }
  set -- $(stats "$@")
  awk -v d="$decimals" -v m="$1" -v lo="$2" -v hi="$3" \
    'BEGIN { f = "%." d "f"; printf f " (" f "–" f ")", m, lo, hi }'
}
median() { stats "$@" | cut -d' ' -f1; }
maximum() { stats "$@" | cut -d' ' -f3; }
# Verdict for a median against a bound: meets OP BOUND (OP is ge, le or lt).
verdict() {
  local value=$1 op=$2 bound=$3
  if awk -v v="$value" -v b="$bound" -v op="$op" 'BEGIN {
      exit !((op == "ge" && v >= b) || (op == "le" && v <= b) || (op == "lt" && v < b)) }'; then
    echo "met"
  else
    echo "not met"
  fi
}

# KiB as MiB.
mib() { awk -v k="$1" 'BEGIN { print k / 1024 }'; }
