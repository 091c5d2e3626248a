#!/usr/bin/env bash
# Configures and builds everything into build/ (the page included). Extra arguments go to ninja
# (scripts/build.sh -j4). The full output goes to build/logs/; the terminal gets one line per
# stage, the compilers' diagnostics and, on failure, what failed.
set -euo pipefail
cd "$(dirname "$0")/.."
logs=build/logs
mkdir -p "$logs"

log=$logs/configure.log
echo "== configure: log $log"
if ! cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1; then
  echo "== configure failed; its output is in $log, which ends:" >&2
  tail -n 20 "$log" | sed 's/^/   /' >&2
  exit 1
fi

log=$logs/build.log
echo "== build: log $log"
# Ninja's own progress lines stay in the log (on a terminal one line shows how far it is); what
# else it prints (warnings, errors, what failed) is shown, without the long command lines.
tty=0
[ -t 1 ] && tty=1
set +e
ninja -C build "$@" 2>&1 | tee "$log" | awk -v tty="$tty" '
  /^\[[0-9]+\/[0-9]+\] / {
    if (tty) { printf "\r\033[K   %s", $1; fflush(); shown = 1 }
    next
  }
  /^ninja: (Entering directory|no work to do)/ { next }
  {
    if (shown) { printf "\r\033[K"; shown = 0 }
    if (skip_command) { skip_command = 0; next }
    if (/^FAILED: /) skip_command = 1
    print; fflush()
  }
  END { if (shown) printf "\r\033[K" }'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "== build failed; the whole output is in $log" >&2
  exit "$status"
fi
