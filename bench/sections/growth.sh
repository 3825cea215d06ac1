# shellcheck shell=bash
# growth: login p50 on one connection with 1,000 and 100,000 accounts, without and with an index
# on email, and PostgreSQL's time for the login's lookup. It empties the users table, so it runs
# after the sections that log in with the accounts set_up registered.
#
# Rows: "Login, 1,000 accounts, no index", "Login, 100,000 accounts, no index", "Login, 1,000
# accounts, index on email", "Login, 100,000 accounts, index on email": p50 ms (lookup ms), each
# but the first set against the smaller table or the one without the index.
#
# Sourced by bench/run, which sets the variables this uses but does not assign; lists of figures
# travel as space-separated words and are split on purpose.
# shellcheck disable=SC2046,SC2086,SC2154

# Accounts are made with SQL: one bcrypt hash of the shared password (made by the service),
# distinct emails. Logins pick accounts at random over the whole table, one connection at a time.
fill() {  # FROM TO
  psql_db -c "INSERT INTO users (name, email, password)
              SELECT 'Bench', 'fill' || g || '@bench.test', '$hash' FROM generate_series($1, $2) g" \
    -c "ANALYZE users"
}
# Server-side time of the login's lookup, for an account in the middle of the table.
lookup_ms() {  # ACCOUNTS
  psql_db -c "PREPARE lookup(text, bigint) AS
                SELECT * FROM users WHERE email = \$1 ORDER BY users.id LIMIT \$2" \
    -c "EXPLAIN ANALYZE EXECUTE lookup('fill$(($1 / 2))@bench.test', 1)" |
    awk '/Execution Time/ { print $3 }'
}
measure_growth() {  # STATE ACCOUNTS
  local result
  result=$(wrk_run 8080 1 "$run_seconds" login.lua fill "$2")
  check_errors "login with $2 accounts ($1)" "$result"
  growth[$1,p50]+="$(cut -d' ' -f2 <<<"$result") "
  growth[$1,lookup]+="$(lookup_ms "$2") "
}
growth_row() {  # STATE LABEL REFERENCE_STATE REFERENCE_LABEL
  local -a ratio
  local reference="—" ratio_text="—" lookup
  lookup="(lookup $(figure 2 ${growth[$1,lookup]}) ms)"
  if [[ -n $3 ]]; then
    mapfile -t ratio < <(ratios "${growth[$1,p50]}" "${growth[$3,p50]}")
    reference="$4 $(figure 1 ${growth[$3,p50]})"
    ratio_text=$(figure 2 "${ratio[@]}")
  fi
  row "Login, $2" "p50 ms (lookup ms)" "$(figure 1 ${growth[$1,p50]}) $lookup" "$reference" \
    "$ratio_text" "—"
}
growth_section() {
  local -A growth
  local hash rep
  hash=$(psql_db -c "SELECT password FROM users WHERE email = 'login1@bench.test' ORDER BY id LIMIT 1")
  for rep in $(seq "$reps"); do
    progress "login cost as the table grows, run $rep/$reps"
    psql_db -c "DROP INDEX IF EXISTS bench_users_email" -c "TRUNCATE users RESTART IDENTITY"
    fill 1 1000
    measure_growth small 1000
    fill 1001 100000
    measure_growth large 100000
    psql_db -c "CREATE INDEX bench_users_email ON users (email)" -c "ANALYZE users"
    measure_growth large_indexed 100000
    psql_db -c "TRUNCATE users RESTART IDENTITY"
    fill 1 1000
    measure_growth small_indexed 1000
  done
  growth_row small "1,000 accounts, no index" "" ""
  growth_row large "100,000 accounts, no index" small "1,000 accounts"
  growth_row small_indexed "1,000 accounts, index on email" small "no index"
  growth_row large_indexed "100,000 accounts, index on email" small_indexed "1,000 accounts"
  section_notes+=("Login cost: one connection; accounts added with SQL (one precomputed hash, distinct emails) to the table as the service created it; logins pick accounts at random; lookup ms is PostgreSQL's execution time of the login's SELECT for an account in the middle of the table; the index is \`CREATE INDEX ON users (email)\` (given a name here so it can be dropped between runs).")
}
