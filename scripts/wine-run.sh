#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's prefix (CTest's emulator). Works on its own
# too: it prepares the prefix and a display when the caller has not.
#
# The program's output goes through a file: Wine's own background processes (the desktop window,
# services) inherit the standard handles and outlive the program, and a pipe they hold open would
# keep the caller waiting for ever.
set -uo pipefail
source "$(dirname "$0")/wine-env.sh"
[ -f "$WINEPREFIX/system.reg" ] || qora_wine_prefix
[ -n "${DISPLAY:-}" ] || qora_display_start
log=$(mktemp)
wine "$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
rm -f "$log"
[ -z "${QORA_XVFB_PID:-}" ] || kill "$QORA_XVFB_PID" 2>/dev/null
exit $status
