#!/usr/bin/env bash
# Puts every Debian package that the build, the program and the tests need in place, then the
# page's npm packages. Safe to run again: it installs only what is missing. It never waits for an
# answer (sudo may ask for the user's password, once); what the package manager and npm print goes
# to build/logs/, and the terminal gets one line per stage.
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
  xvfb xauth webkit2gtk-driver iproute2 dbus avahi-daemon avahi-utils python3-zeroconf libxtst-dev
  iperf3 sqlite3 util-linux procps hostname x11-utils
  # the executable's Windows resources, made and read back here; the desktop entry's validator
  python3 binutils-mingw-w64-x86-64 desktop-file-utils
  # npm fetches the page's packages over TLS
  ca-certificates
)

# Answers to the questions packages of the list would otherwise ask (debconf-set-selections form).
# The tests and benchmarks start iperf3 themselves; no daemon is wanted.
preseed=(
  "iperf3 iperf3/start_daemon boolean false"
)

logs=build/logs
mkdir -p "$logs"

# Runs a stage's command with its output in a log; on failure names the log and shows its end.
logged() {
  local log=$1 what=$2
  shift 2
  if ! "$@" >>"$log" 2>&1 </dev/null; then
    echo "== $what failed; its output is in $log, which ends:" >&2
    tail -n 20 "$log" | sed 's/^/   /' >&2
    exit 1
  fi
}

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

# Keeps one line on the terminal up to date with apt-get's status lines (read from its status
# descriptor): what it fetches, then what it unpacks and sets up. Off a terminal it shows nothing.
# Every status line also goes to the log, after apt-get's own output.
apt_progress() {
  local log=$1 tty=0 cols=80
  if [ -t 1 ]; then
    tty=1
    cols=$(stty size </dev/tty 2>/dev/null | cut -d' ' -f2) || true
    [[ "$cols" =~ ^[0-9]+$ ]] && [ "$cols" -gt 20 ] || cols=80
  fi
  awk -F: -v tty="$tty" -v cols="$cols" -v logfile="$log" '
    { print >> logfile; fflush(logfile) }
    !tty { next }
    $1 == "dlstatus" { line = sprintf("   fetching %d%% (%s)", $3, $4) }
    $1 == "pmstatus" { line = sprintf("   installing %d%% (%s)", $3, $4) }
    $1 == "dlstatus" || $1 == "pmstatus" {
      printf "\r\033[K%s", substr(line, 1, cols - 1); fflush(); shown = 1
    }
    END { if (shown) printf "\r\033[K" }'
}

if [ ${#missing[@]} -gt 0 ]; then
  log=$logs/install-packages.log
  : >"$log"
  echo "missing from this machine: ${missing[*]}" >>"$log"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "== install: ${#missing[@]} Debian packages are missing and sudo is not available;" \
           "run as root: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    # The password prompt, if any, comes now and not in the middle of the logged output.
    sudo -v
    SUDO=(sudo)
  fi
  # sudo drops the caller's environment: the frontend goes through env. Standard input is
  # /dev/null, and configuration files already present are kept without asking.
  apt=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive DEBCONF_NONINTERACTIVE_SEEN=true
       APT_LISTCHANGES_FRONTEND=none NEEDRESTART_MODE=a)
  dpkg_options=(-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold
                -o Dpkg::Use-Pty=0 -o APT::Color=0)
  install_options=(-q -y --no-install-recommends install)
  answers=$logs/preseed.txt
  printf '%s\n' "${preseed[@]}" >"$answers"
  logged "$log" "preseeding the package questions" "${SUDO[@]}" debconf-set-selections "$answers"
  # An install that was interrupted earlier leaves packages half-configured; finish them first.
  if [ -n "$(dpkg --audit 2>/dev/null)" ]; then
    logged "$log" "finishing an interrupted install (dpkg --configure -a)" \
      "${apt[@]}" dpkg --force-confdef --force-confold --configure -a
  fi
  [ -t 1 ] && printf '   reading the package lists (apt-get update)'
  logged "$log" "apt-get update" "${apt[@]}" apt-get "${dpkg_options[@]}" -q update
  [ -t 1 ] && printf '\r\033[K'

  # How many packages come in with their dependencies and what they download, from a dry run that
  # lists the files to fetch: "N newly installed" and "Need to get 212 MB of archives."
  plan=$logs/install-plan.txt
  logged "$log" "apt-get --print-uris" sh -c 'apt-get "$@" >"$0"' "$plan" "${dpkg_options[@]}" \
    --print-uris "${install_options[@]}" "${missing[@]}"
  total=$(sed -n 's/^.* \([0-9][0-9]*\) newly installed.*$/\1/p' "$plan" | head -n 1)
  size=$(sed -n 's/^Need to get \(.*\) of archives\.$/\1/p' "$plan" | head -n 1)
  # "1024 kB/3290 kB": the rest is in apt's cache already.
  case $size in
    '') size="an unknown amount to download" ;;
    "0 B/"*) size="nothing to download (${size#*/} in apt's cache)" ;;
    */*) size="${size%%/*} to download (of ${size#*/}; the rest is in apt's cache)" ;;
    *) size="$size to download" ;;
  esac
  echo "== install: ${#missing[@]} Debian packages missing (${total:-?} with what they pull in)," \
       "$size; log $log"

  # apt-get's status descriptor (3) is made inside the command that sudo starts, since sudo closes
  # every descriptor above 2: there the status goes to standard output, read by apt_progress, and
  # apt-get's own output to standard error, which goes to the log.
  t=$(date +%s)
  set +e
  "${apt[@]}" sh -c 'exec "$@" 3>&1 1>&2' sh apt-get "${dpkg_options[@]}" -o APT::Status-Fd=3 \
    "${install_options[@]}" "${missing[@]}" 2>>"$log" </dev/null | apt_progress "$log"
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "== apt-get install failed; its output is in $log, which ends:" >&2
    tail -n 20 "$log" | sed 's/^/   /' >&2
    exit 1
  fi
  echo "   installed in $(( $(date +%s) - t )) s"
fi

# The page's packages, only when the lockfile changed since the last install. No install scripts
# run: nothing the page needs has one that matters, and some would try to download browser drivers.
npm_due=false
if [ ! -f web/node_modules/.package-lock.json ] || ! cmp -s web/package-lock.json web/node_modules/.korimbel-lock; then
  npm_due=true
fi
if [ ${#missing[@]} -eq 0 ] && ! $npm_due; then
  echo "== install: every package is in place"
fi
if $npm_due; then
  log=$logs/npm-ci.log
  : >"$log"
  echo "== install: the page's npm packages (npm ci); log $log"
  logged "$log" "npm ci" sh -c 'cd web && npm ci --no-audit --no-fund --ignore-scripts'
  cp web/package-lock.json web/node_modules/.korimbel-lock
fi
