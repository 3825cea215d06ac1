#!/usr/bin/env bash
# The functions of analysis.sh on small files of request lines, looks at /ready and rounds of the
# primaries sampler, each case with the answer worked out by hand.
# Usage: analysis_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/ha/analysis.sh
source "$here/analysis.sh"

failures=0
work=$(mktemp -d /tmp/authsvc-ha-analysis.XXXXXX)
trap 'rm -rf "$work"' EXIT
expect() {  # WHAT EXPECTED ACTUAL
  [[ $2 == "$3" ]] || { echo "FAIL: $1: expected '$2', got '$3'" >&2; failures=$((failures + 1)); }
}
file() { cat >"$work/$1"; echo "$work/$1"; }  # NAME: the fixture from standard input

# The event at 1000. A request that started before it and failed at a timeout long after counts to
# its end; one that failed and ended before the event counts not at all.
requests=$(file requests <<'EOF'
100 400 500 register r1-1@ha.test
900 11000 500 register r1-2@ha.test
1200 1300 200 login l1@ha.test
1500 1600 500 login l1@ha.test
1700 1800 200 register r2-1@ha.test
2000 2500 503 register r2-2@ha.test
3000 3100 200 register r2-3@ha.test
EOF
)
expect "the window ends at the latest end, not the last start" "0 10000" "$(failure_span "$requests" 1000)"
expect "only one kind" "500 600" "$(failure_span "$requests" 1000 login)"
expect "the window from after the last failure" "" "$(failure_span "$requests" 11000)"
expect "the length of a span" 10000 "$(span_length "0 10000")"
expect "the length of no span" 0 "$(span_length "")"
expect "registrations sent and answered 200" "5 2" "$(counts "$requests" register)"
expect "logins sent and answered 200" "2 1" "$(counts "$requests" login)"
expect "the slowest request" 10100 "$(slowest_ms "$requests")"
expect "failed in the last 9 s of the load (it ended at 11000)" 2 "$(failed_at_end "$requests" 9)"
expect "failed in the last second" 1 "$(failed_at_end "$requests" 1)"

# serving_since: a request started after T0 succeeded, none that ended in the last SECONDS failed,
# and SECONDS have passed since T0.
served=$(file served <<'EOF'
1000 1100 500 register r1-1@ha.test
1200 1300 200 register r1-2@ha.test
EOF
)
serving() { if serving_since "$served" "$@"; then echo yes; else echo no; fi; }
expect "a failure ended within the last 3 s" no "$(serving 500 3 3000)"
expect "3 s without a failure" yes "$(serving 500 3 4200)"
expect "not yet 3 s since T0" no "$(serving 1150 3 4120)"
expect "nothing served since T0" no "$(serving 1300 3 9000)"

observed=$(file observed <<'EOF'
500 200 4
1000 200 4
1500 503 6
2000 503 9
2500 200 9
3000 200 10
EOF
)
expect "/ready not 200" "500 1000" "$(not_ready_span "$observed" 1000)"
expect "/ready before the event left out" "" "$(not_ready_span "$observed" 2100)"
expect "statements failed while observed" 6 "$(statements_failed "$observed")"
expect "a look without the counter" 2 "$(statements_failed <(printf '1 200 ?\n2 200 3\n3 503 5\n') )"

# Rounds of the sampler: two writable primaries in two rounds (db1 and db3), a member that did not
# answer ("-") is not counted as writable.
primaries=$(file primaries <<'EOF'
1000 1100 db1=f db2=t db3=t
1500 1600 db1=- db2=t db3=t
2000 2100 db1=f db2=t db3=f
2500 2900 db1=f db2=- db3=f
3000 3100 db1=t db2=t db3=f
EOF
)
expect "two writable primaries" "2 1000 1900 db1,db3" "$(writable_overlap "$primaries" 1000)"
expect "one writable primary at a time" "" \
  "$(writable_overlap <(grep -v 'db1=f db2=[-t] db3=f' "$primaries") 1000)"
expect "three at once" "1 0 100 db1,db2,db3" "$(writable_overlap <(echo "0 100 db1=f db2=f db3=f") 0)"

if ((failures > 0)); then exit 1; fi
echo "analysis.sh: every case as worked out"
