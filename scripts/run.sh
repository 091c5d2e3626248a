#!/usr/bin/env bash
# Installs what is missing, builds, and launches Korimbel. The window needs a graphical session:
# without one this says so at once, before any install or build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "== run: needs a graphical session, but neither DISPLAY nor WAYLAND_DISPLAY is set" >&2
  exit 1
fi
scripts/install-deps.sh
scripts/build.sh
exec build/korimbel
