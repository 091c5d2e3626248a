#!/usr/bin/env bash
# Runs one in-window or multi-host test with the powers it needs to make its own network
# namespaces, veth pairs and host names, whoever starts it:
#   - as root, the command runs as it is;
#   - otherwise in a new unprivileged user namespace (with private network, mount and host name
#     namespaces) in which the caller is root, so that the test itself runs unchanged;
#   - where the kernel allows no user namespace, through sudo when it needs no password;
#   - where neither works, the test is skipped (status 77) with one line that says why.
#   isolated.sh CMD [ARG...]
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  shift
  # Inside, the caller is root and the tests call root's tools (ip, sysctl) by name.
  export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
  # `ip netns add` keeps its namespaces under /run/netns, which an ordinary user cannot create.
  # Give this mount namespace a /run of its own that shows everything of the real one (each entry
  # bound back from the covered directory, held open on fd 3) except a private, empty netns.
  run=$(readlink -f /var/run)
  exec 3<"$run"
  mount -t tmpfs -o mode=0755 korimbel-run "$run"
  shopt -s nullglob dotglob
  for old in /proc/self/fd/3/*; do
    name=${old##*/}
    new="$run/$name"
    [ "$name" = netns ] && continue
    # What the caller could not open outside stays an empty private entry.
    if [ ! -L "$old" ] && [ -d "$old" ] && [ ! -x "$old" ]; then
      mkdir -p "$new"
      continue
    fi
    if [ -L "$old" ]; then
      ln -s "$(readlink "$old")" "$new"
    elif [ -d "$old" ]; then
      mkdir -p "$new" && mount --no-canonicalize --rbind "$old" "$new"
    else
      touch "$new" && mount --no-canonicalize --bind "$old" "$new"
    fi 2>/dev/null || echo "isolated.sh: $run/$name is not visible in the test's namespace" >&2
  done
  exec 3<&-
  mkdir -p "$run/netns"
  # Only root is mapped in here. avahi-daemon, even when told to keep root, insists that its
  # runtime folder belongs to its own account, which cannot own anything here: that account is
  # root in this namespace's view of the user database.
  if grep -q '^avahi:' /etc/passwd; then
    mkdir "$run/.accounts"
    for db in passwd group; do
      awk -F: -v OFS=: '$1 == "avahi" { $3 = 0; if (NF >= 4 && FILENAME ~ /passwd/) $4 = 0 } 1' \
        "/etc/$db" > "$run/.accounts/$db"
      mount --bind "$run/.accounts/$db" "/etc/$db"
    done
  fi
  ip link set lo up
  exec "$@"
fi

if [ "$(id -u)" -eq 0 ]; then
  exec "$@"
fi

ns_flags=(--user --map-root-user --net --mount --uts)
if why=$(unshare "${ns_flags[@]}" true 2>&1); then
  exec unshare "${ns_flags[@]}" -- "$0" --inside "$@"
fi
if sudo -n true >/dev/null 2>&1; then
  # What the test writes as root into the caller's trees (screenshots in the build folder, say)
  # is handed back to the caller when it ends, however it ends, so that the caller can remove it.
  # The trees are the project's and the folder the test runs in (CTest's build folder), each only
  # when it belongs to the caller.
  uid=$(id -u) gid=$(id -g)
  trees=()
  for tree in "$(cd "$(dirname "$0")/../.." && pwd -P)" "$(pwd -P)"; do
    [ "$(stat -c %u "$tree")" = "$uid" ] || continue
    for known in "${trees[@]}"; do
      case "$tree/" in "$known/"*) continue 2 ;; esac
    done
    trees+=("$tree")
  done
  hand_back() {
    [ ${#trees[@]} -eq 0 ] ||
      sudo -n find "${trees[@]}" -xdev -uid 0 -exec chown -h "$uid:$gid" {} + 2>/dev/null || true
  }
  sudo -n env "PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin" "$@" &
  child=$!
  # sudo passes a signal on to the test; the wait below then returns and the hand-back follows.
  trap 'kill -TERM "$child" 2>/dev/null || true' TERM INT HUP
  status=0
  wait "$child" || status=$?
  while kill -0 "$child" 2>/dev/null; do
    status=0
    wait "$child" || status=$?
  done
  hand_back
  exit "$status"
fi
echo "SKIP: this test makes network namespaces, but this user may make no user namespace" \
     "(${why:-unshare failed}) and has no sudo without a password; run the tests as root, or" \
     "allow user namespaces (sysctl kernel.unprivileged_userns_clone=1 user.max_user_namespaces=10000)"
exit 77
