#!/usr/bin/env bash
# Runs the setup pages' unit tests (Vitest) and their end-to-end tests in headless chromium.
# Expects scripts/build-web.sh to have built target/web-setup and target/web-preview; the browser
# tests serve them themselves on 127.0.0.1 (ephemeral port) and stop their server at the end.
# Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
web="$root/web"

if [ ! -f "$root/target/web-setup/installer.html" ] || [ ! -f "$root/target/web-preview/installer.html" ]; then
  "$root/scripts/build-web.sh"
fi
if [ ! -x /usr/bin/chromium ]; then
  "$root/scripts/install-deps.sh"
fi

cd "$web"
status=0
echo "== setup pages: unit tests"
npx --no-install vitest run --config vitest.config.ts || status=1
echo "== setup pages: browser tests (headless chromium)"
npx --no-install vitest run --config vitest.e2e.config.ts || status=1
exit $status
