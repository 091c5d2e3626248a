#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: native suites, the page's tests, the
# in-window tests and the multi-host tests (all registered with CTest).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/install-deps.sh
echo "== install: $(( $(date +%s) - start )) s"
t=$(date +%s)
scripts/build.sh
echo "== build: $(( $(date +%s) - t )) s"
t=$(date +%s)
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
echo "== tests: $(( $(date +%s) - t )) s"
