#!/usr/bin/env bash
# Builds and runs every benchmark and prints its figures. Figures are ratios against a reference
# measured side by side in the same run (iperf3, a blocking ping-pong, the sqlite3 shell, the page's
# libraries alone), since the machines are shared and absolute times vary.
#   bench/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -d "$build" ] || scripts/build.sh
ninja -C "$build" korimbel engine_bench storage_bench >/dev/null
echo "== engine: throughput and round trip on loopback, 1,000 connections"
"$build/bench/engine_bench" 3 1000 5
echo
echo "== history store: 100,000 rows"
"$build/bench/storage_bench" 100000 5
echo
echo "== page in the real window"
node bench/page_bench.mjs "$build"
