#!/usr/bin/env bash
# Puts every Debian package that the build, the program and the tests need in place, then the
# page's npm packages. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  g++ cmake ninja-build pkg-config
  libasio-dev libsqlite3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev googletest
  # run time: the web view renders through Mesa's EGL and software rasteriser
  libegl-mesa0 libgl1-mesa-dri
  # fonts for every text of the page: Latin and the arrows and marks, the Chinese texts, the 🖥 icon
  fonts-dejavu-core fonts-wqy-microhei fonts-symbola
  # in-window and multi-host tests, benchmarks
  xvfb xauth webkit2gtk-driver iproute2 dbus avahi-daemon avahi-utils python3-zeroconf
  iperf3 sqlite3 util-linux procps hostname
  # npm fetches the page's packages over TLS
  ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js: only when absent (a machine may carry its own Node.js and npm, which conflict with
# Debian's npm package).
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # avahi-daemon's package starts the system daemon; the tests run their own in namespaces.
fi

# The page's packages, only when the lockfile changed since the last install. No install scripts
# run: nothing the page needs has one that matters, and some would try to download browser drivers.
if [ ! -f web/node_modules/.package-lock.json ] || ! cmp -s web/package-lock.json web/node_modules/.korimbel-lock; then
  (cd web && npm ci --no-audit --no-fund --ignore-scripts && cp package-lock.json node_modules/.korimbel-lock)
fi
