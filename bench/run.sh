#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) in turn; fails when any of them fails.
set -uo pipefail
cd "$(dirname "$0")"
status=0
for script in */run.sh; do
  echo "== bench/$script"
  bash "$script" || status=1
done
exit $status
