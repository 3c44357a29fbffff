# Sourced by the benchmarks that run the programs in the benchmarks' own Wine prefix
# (target/bench/wineprefix): starts a display when there is none and a server that stays up between
# the runs, and resolves a scratch folder below the prefix user's local application data.
# Usage (from the project root, $root set): source bench/bench-prefix.sh <name>
# Sets started_display (1 when this started the display), scratch_win and scratch (its Linux path);
# exits with a message naming <name> when the folder cannot be resolved.
export QORA_WINEPREFIX=$root/target/bench/wineprefix
source scripts/wine-env.sh
started_display=
if [ -z "${DISPLAY:-}" ]; then qora_display_start; started_display=1; fi
qora_wine_prefix
wineserver -p >/dev/null 2>&1 </dev/null || true

local_app_data=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null </dev/null | tr -d '\r')
scratch_win="$local_app_data\\qora-bench-$1"
scratch=$(winepath -u "$scratch_win" 2>/dev/null </dev/null | tr -d '\r')
[ -n "$scratch" ] || { echo "$1: cannot resolve the prefix's local application data folder" >&2; exit 1; }
