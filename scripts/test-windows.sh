#!/usr/bin/env bash
# Runs the Windows test programs (CTest, in parallel), then the window runs of the real programs in
# headless chromium, which share the prefix's registry and so run after them. Expects the Wine
# session of scripts/with-wine.sh. Usage: test-windows.sh <windows build folder> <jobs>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
ctest --test-dir "$1" --output-on-failure -j"$2" || status=1
echo "== the programs' windows (headless chromium)"
(cd "$root/web" && npx --no-install vitest run --config vitest.programs.config.ts) || status=1
exit $status
