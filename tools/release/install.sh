#!/usr/bin/env bash
# Installs the release tools' npm dependencies (the YAML parser and the schema validator) from
# the committed lock file; does nothing while node_modules is newer than the lock file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$here/node_modules"
fi
