#!/usr/bin/env bash
# Runs a command (usually ctest) with the Wine prefix ready, a display and one wineserver for the
# whole run; stops them afterwards and passes the command's exit code on.
set -uo pipefail
source "$(dirname "$0")/wine-env.sh"
qora_wine_start
trap qora_wine_stop EXIT
"$@"
