#!/usr/bin/env bash
# Checks an installed authsvc(8): its sections in order, FILES naming the files of that
# installation, and a page that man(1) formats without a warning from groff. Prints each failure.
# Usage: manual_page_check.sh PAGE SYSCONFDIR UNIT EXAMPLES_DIR   (PAGE may be gzipped)
set -euo pipefail
usage="usage: $0 PAGE SYSCONFDIR UNIT EXAMPLES_DIR"
page=${1:?$usage} sysconfdir=${2:?$usage} unit=${3:?$usage} examples=${4:?$usage}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

text=$(zcat -f "$page")
sections=$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' <<< "$text" | paste -sd,)
expected="NAME,SYNOPSIS,DESCRIPTION,OPTIONS,EXIT STATUS,ENVIRONMENT,FILES,SEE ALSO"
[[ $sections == "$expected" ]] || fail "$page: sections $sections, expected $expected"

# FILES: each a tagged paragraph whose tag is the path.
files=$(sed -n '/^\.SH FILES$/,/^\.SH /p' <<< "$text")
for path in "$sysconfdir/authsvc/authsvc.env" "$sysconfdir/authsvc/jwt.key" "$unit" .env \
            "$examples/"; do
  grep -Fxq -- ".I $path" <<< "$files" || fail "$page: FILES has no entry $path"
done

warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
           man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
  fail "man failed on $page"
[[ -z $warnings ]] || fail "$page: groff warns: $warnings"

((failures == 0))
