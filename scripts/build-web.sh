#!/usr/bin/env bash
# Builds the setup pages into target/web-setup: installer.html, one script and one style sheet
# under assets/, the two WOFF2 files of the brand typeface and the page icon. Prints the script and
# style sizes. Also builds the preview set (the same pages with the made-up back end behind
# ?demo=...) into target/web-preview, for the browser tests and the screenshots; it is never shipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
web="$root/web"
out="$root/target/web-setup"

if [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$web/node_modules"
fi

# Both sets are built from web/src, the entry page, the icon and the build's configuration; when
# none of them changed since the last build, the built files stand as they are.
stamp="$root/target/web-built.stamp"
if [ -f "$stamp" ] && [ -f "$out/installer.html" ] && [ -f "$root/target/web-preview/installer.html" ] &&
  [ -z "$(find "$web/src" "$web/installer.html" "$web/package-lock.json" "$web/vite.config.ts" "$web/tsconfig.json" \
    "$root/icons" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi

mkdir -p "$root/target"
touch "$stamp.new"  # taken before the build: a source saved during it counts as changed
(cd "$web" && VITE_CONFIG_NATIVE_IGNORE_WARNING=true npx --no-install vite build --logLevel warn)
(cd "$web" && VITE_CONFIG_NATIVE_IGNORE_WARNING=true npx --no-install vite build --logLevel warn --mode preview)

shopt -s nullglob
scripts=("$out"/assets/*.js)
styles=("$out"/assets/*.css)
fonts=("$out"/assets/*.woff2)
icons=("$out"/assets/*.svg)
if [ ! -f "$out/installer.html" ] || [ "${#scripts[@]}" -ne 1 ] || [ "${#styles[@]}" -ne 1 ] || [ "${#fonts[@]}" -ne 2 ] \
  || [ "${#icons[@]}" -ne 1 ]; then
  echo "build-web: expected installer.html, one script, one style sheet, two fonts and one icon in $out" >&2
  exit 1
fi
if [ ! -f "$root/target/web-preview/installer.html" ]; then
  echo "build-web: the preview set is missing in $root/target/web-preview" >&2
  exit 1
fi
js=$(stat -c %s "${scripts[0]}")
css=$(stat -c %s "${styles[0]}")
total=$((js + css))
printf 'web setup pages: script %d bytes, style sheet %d bytes, together %d bytes (%.1f KB; goal at most 60 KB)\n' \
  "$js" "$css" "$total" "$(awk -v t="$total" 'BEGIN { print t / 1024 }')"
mv "$stamp.new" "$stamp"
