#!/bin/sh
# Builds the page into OUT_DIR unless its sources are unchanged since the last build; says nothing
# when there is nothing to do. Vite's report goes to LOG_FILE; the terminal gets one stage line.
#   build_page.sh WEB_DIR OUT_DIR STAMP_FILE LOG_FILE
set -eu
web=$1 out=$2 stamp=$3 log=$4
# The log is named from the project's folder, as the other stages name theirs.
shown=${log#"${web%/web}/"}
cd "$web"
if [ ! -d node_modules ]; then
  echo "== page: $web/node_modules is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi
hash=$(find src index.html package.json package-lock.json vite.config.ts tsconfig*.json \
         -type f 2>/dev/null | LC_ALL=C sort | xargs sha1sum | sha1sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && [ -f "$out/index.html" ]; then
  exit 0
fi
mkdir -p "$(dirname "$log")"
echo "== page: log $shown"
rm -rf "$out"
if ! KORIMBEL_WEB_OUT="$out" npm run --silent build >"$log" 2>&1; then
  echo "== page build failed; its output is in $shown, which ends:" >&2
  tail -n 20 "$log" | sed 's/^/   /' >&2
  exit 1
fi
echo "$hash" > "$stamp"
