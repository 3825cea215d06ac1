# shellcheck shell=bash
# Sourced by failover_test.sh (and analysis_test.sh): what the clients and the samplers of load.sh
# saw, read from their files. Times are in ms.
#
# A requests file has a line per request: START END STATUS KIND EMAIL, KIND register or login.
# An observed file has a line per look at the service's metrics: TIME READY_STATUS STATEMENTS_FAILED.
# A primaries file has a line per round of questions to the members: START END db1=S db2=S db3=S,
# S "f" for a writable primary (pg_is_in_recovery() false), "t" for a standby, "-" for no answer.

# The failed requests that ended after T0, as "FIRST LAST" in ms after T0: from the start of the
# first (T0 if it started before) to the latest end. Nothing when none failed.
failure_span() {  # REQUESTS T0 [KIND]
  awk -v t0="$2" -v kind="${3:-}" '
    $3 != 200 && $2 > t0 && (kind == "" || $4 == kind) {
      start = ($1 > t0 ? $1 : t0) - t0
      if (!seen++ || start < first) first = start
      if ($2 - t0 > last) last = $2 - t0
    }
    END { if (seen) print first, last }' "$1"
}

# The length in ms of the span failure_span prints; 0 when nothing failed.
span_length() {  # "FIRST LAST"
  [[ -n $1 ]] || { echo 0; return; }
  echo $(($(cut -d' ' -f2 <<<"$1") - $(cut -d' ' -f1 <<<"$1")))
}

# "SENT OK" of one kind of request.
counts() {  # REQUESTS KIND
  awk -v kind="$2" '$4 == kind { n++; if ($3 == 200) ok++ } END { print n + 0, ok + 0 }' "$1"
}

slowest_ms() {  # REQUESTS
  awk '{ d = $2 - $1; if (d > s) s = d } END { print s + 0 }' "$1"
}

# Requests that failed and ended in the last SECONDS of the load.
failed_at_end() {  # REQUESTS SECONDS
  awk -v span="$(($2 * 1000))" 'NR == FNR { if ($2 > last) last = $2; next }
    $2 > last - span && $3 != 200 { n++ } END { print n + 0 }' "$1" "$1"
}

# Whether the service serves (again) at NOW: a request started after T0 succeeded, and none that
# ended in the last SECONDS failed, SECONDS having passed since T0.
serving_since() {  # REQUESTS T0 SECONDS NOW
  awk -v t0="$2" -v span="$(($3 * 1000))" -v now="$4" '
    $3 == 200 && $1 > t0 { served = 1 }
    $3 != 200 && $2 > now - span { failed = 1 }
    END { exit !(served && !failed && now - t0 >= span) }' "$1"
}

# "FIRST LAST" in ms after T0 of the looks where /ready was not 200; nothing when none.
not_ready_span() {  # OBSERVED T0
  awk -v t0="$2" '$1 >= t0 && $2 != 200 { if (!seen++) f = $1 - t0; l = $1 - t0 }
    END { if (seen) print f, l }' "$1"
}

# How much authsvc_db_statements_failed_total grew while observed.
statements_failed() {  # OBSERVED
  awk '$3 != "?" { if (first == "") first = $3; last = $3 } END { print last - first }' "$1"
}

# The rounds in which more than one member was a writable primary, as "ROUNDS FIRST LAST MEMBERS"
# (FIRST and LAST in ms after T0: the start of the first such round and the end of the last,
# MEMBERS those seen writable together, comma-separated); nothing when there was never more than
# one.
writable_overlap() {  # PRIMARIES T0
  awk -v t0="$2" '
    {
      count = 0
      for (i = 3; i <= NF; i++) if ($i ~ /=f$/) writable[++count] = i
      if (count > 1) {
        if (!rounds++) first = $1 - t0
        last = $2 - t0
        for (k = 1; k <= count; k++) {
          i = writable[k]
          name[i] = substr($i, 1, index($i, "=") - 1)
          if (i > widest) widest = i
        }
      }
    }
    END {
      if (!rounds) exit
      members = ""
      for (i = 3; i <= widest; i++) if (i in name) members = members (members ? "," : "") name[i]
      print rounds, first, last, members
    }' "$1"
}
