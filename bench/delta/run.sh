#!/usr/bin/env bash
# The update benchmark: two real version pairs from the npm registry (a package that ships a large
# Windows executable, and a tree of scripts), each added to the sample application folder as its
# versions A and B. For each pair: the update payload (qora-pack --update-from) against B's full
# payload; our patches against the smallest that bsdiff, xdelta3 -9 and zstd -19 --patch-from make
# of the same changed files; the update over an installation of A against B's full install over
# one (interleaved rounds, ratio of medians, QORA_BENCH_ROUNDS, default 5); the update's peak
# anonymous memory. The logic is in delta.py; this script prepares Wine.
#
# Runs in the benchmarks' own Wine prefix (target/bench/wineprefix, see bench/nsis/run.sh); the
# installs redirect the user registry root to HKCU\Software\QORA-bench-delta, removed at the end.
# Expects the Windows build and the host tools (make win), npm, bsdiff, xdelta3 and zstd
# (make deps). Fails on a failed or wrong install, never on a missed goal.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
for tool in npm bsdiff xdelta3 zstd xz; do
  command -v "$tool" >/dev/null || { echo "delta: $tool is missing (make deps)" >&2; exit 1; }
done

# The installations go below the prefix user's local application data folder.
source bench/bench-prefix.sh delta
stop() {
  rm -rf "${scratch:?}"
  wine reg delete 'HKCU\Software\QORA-bench-delta' /f >/dev/null 2>&1 </dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  [ -z "$started_display" ] || kill "$QORA_XVFB_PID" 2>/dev/null || true
}
trap stop EXIT
rm -rf "$scratch"
mkdir -p "$scratch"

# Wine's background processes inherit the standard handles: the output goes through a file, so
# that none of them keeps a pipe of the caller open (see scripts/wine-run.sh).
log=$(mktemp)
QORA_DELTA_SCRATCH=$scratch QORA_DELTA_SCRATCH_WIN=$scratch_win python3 bench/delta/delta.py --root "$root" --rounds "${QORA_BENCH_ROUNDS:-5}" >"$log" 2>&1 </dev/null &
python=$!
tail -n +1 -f --pid=$python "$log"
wait $python
status=$?
rm -f "$log"
exit $status
