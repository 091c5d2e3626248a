#!/bin/sh
# Builds the page into OUT_DIR unless its sources are unchanged since the last build; says nothing
# when there is nothing to do.
#   build_page.sh WEB_DIR OUT_DIR STAMP_FILE
set -eu
web=$1 out=$2 stamp=$3
cd "$web"
if [ ! -d node_modules ]; then
  echo "build_page: $web/node_modules is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi
hash=$(find src index.html package.json package-lock.json vite.config.ts tsconfig*.json \
         -type f 2>/dev/null | LC_ALL=C sort | xargs sha1sum | sha1sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && [ -f "$out/index.html" ]; then
  exit 0
fi
# Vite's report goes to a log beside the stamp; one line says that the page is being built.
log=${stamp%.stamp}-build.log
echo "build_page: building the page; log $log"
rm -rf "$out"
if ! KORIMBEL_WEB_OUT="$out" npm run --silent build >"$log" 2>&1; then
  echo "build_page: the page's build failed; its output is in $log, which ends:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
echo "$hash" > "$stamp"
