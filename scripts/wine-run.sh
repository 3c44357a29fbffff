#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's prefix (CTest's emulator). Works on its own
# too: it prepares the prefix and a display when the caller has not.
set -uo pipefail
source "$(dirname "$0")/wine-env.sh"
[ -f "$WINEPREFIX/system.reg" ] || qora_wine_prefix
[ -n "${DISPLAY:-}" ] || qora_display_start
wine "$@"
status=$?
[ -z "${QORA_XVFB_PID:-}" ] || kill "$QORA_XVFB_PID" 2>/dev/null
exit $status
