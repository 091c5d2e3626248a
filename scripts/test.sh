#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: native suites, the page's tests, the
# in-window tests and the multi-host tests (all registered with CTest). Extra arguments go to
# ctest (scripts/test.sh -R commands_test). The terminal gets one line per stage and a summary;
# the whole output is in build/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/install-deps.sh
scripts/build.sh
built=$(date +%s)

logs=build/logs
log=$logs/tests.log
jobs=$(nproc)
echo "== tests: $jobs at a time; log $log"
tty=0
[ -t 1 ] && tty=1
t=$(date +%s)
set +e
# On a terminal one line counts the finished tests; the failures' own output stays in the log.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 "$@" 2>&1 | tee "$log" |
  awk -v tty="$tty" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      split($1, n, "/")
      if ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/) failed++
      if (tty) { printf "\r\033[K   %d of %d done, %d failed", n[1], n[2], failed; fflush() }
    }
    END { if (tty) printf "\r\033[K" }'
status=${PIPESTATUS[0]}
set -e
took=$(( $(date +%s) - t ))

# The summary: counts, the time, every failing test by name and why tests were skipped.
counts=$(awk '
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
    total++
    if ($0 ~ /\*\*\*Skipped/) skipped++
    else if ($0 ~ / Passed +[0-9.]+ sec/) passed++
    else failed++
  }
  END { printf "%d passed, %d failed, %d skipped of %d", passed, failed, skipped, total }' "$log")
echo "== tests: $counts in $took s (install and build $(( built - start )) s)"
# ctest lists the failed ones at the end: "  12 - name (Failed)".
awk '/^The following tests FAILED:/ { on = 1; next } on && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+[0-9]+ - /, ""); print "   FAILED " $0 }' "$log"
# Why tests were skipped, one line per reason: the line a test printed that starts with SKIP, or
# the message of a GoogleTest skip.
skipped=$(awk '/\*\*\*Skipped/ { sub(/^.*Test +#[0-9]+: /, ""); print $1 }' "$log" | tr '\n' ' ')
if [ -n "$skipped" ] && [ -f build/Testing/Temporary/LastTest.log ]; then
  awk -v skipped="$skipped" '
    BEGIN { split(skipped, list, " "); for (i in list) wanted[list[i]] = 1 }
    function note(reason) {
      if (!(reason in who)) { order[++n] = reason; who[reason] = name } else who[reason] = who[reason] ", " name
      noted[name] = 1
    }
    /^[0-9]+\/[0-9]+ Test: / { name = ($3 in wanted) ? $3 : ""; next }
    take { take = 0; note($0); next }
    /^SKIP/ && name != "" && !(name in noted) { note($0) }
    /: Skipped$/ && name != "" && !(name in noted) { take = 1 }
    /^Test Skipped|^Test Pass Reason:/ && name != "" && !(name in noted) { note("(no reason given)") }
    END { for (i = 1; i <= n; i++) print "   skipped " who[order[i]] ": " order[i] }' \
    build/Testing/Temporary/LastTest.log
fi
if [ "$status" -ne 0 ]; then
  echo "== tests failed; each failure's output is in $log"
  exit "$status"
fi
