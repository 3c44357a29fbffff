#!/usr/bin/env bash
# The start-up benchmark: how long setup.exe and uninstall.exe take from their start to the page's
# first request, two builds side by side. By default the current build (target/setup.exe,
# target/uninstall.exe) against itself, a sanity ratio near 1; with QORA_STARTUP_BEFORE=<folder>
# holding another setup.exe and uninstall.exe, that folder's programs ("before") against the
# current ones ("after"). Rounds alternate the two builds (before first, then after first, ...),
# QORA_BENCH_ROUNDS of them (default 5); prints, per program, the ratio of the medians after/before.
#
# What is timed, the same way for both builds: from the moment the benchmark starts the program
# under Wine to the moment the browser sends the request for the page's address. The programs run
# as in the window tests: with QORA_SETUP_URL_FILE they write their page address to a file and start
# no browser of their own; headless chromium (web/programs/harness.mjs) is the browser the program
# opens, its window already open and empty, and goes to the address as soon as the file appears (the
# folder's change notice). The request's time is chromium's own record of when it sent the request
# on its connection to the page server, i.e. when the server gets it (loopback). The uninstaller's
# time includes its relaunch: the started copy finds the installation, copies itself to the temporary
# folder and starts that copy, which serves the page. Each line also gives the best runs' ratio, the
# ratio up to the address being written (the program's part, without the browser's), and that of
# the processor time the program's processes have used when the address appears (Linux's account
# of Wine's processes; it leaves out the wineserver's share and is steadier on a busy machine, where
# the wall-clock times of single runs scatter widely).
#
# Each run then cancels the window, requires exit code 0 and waits until no setup.exe or
# uninstall.exe of the prefix is left (the uninstaller's relaunched copy outlives the started one
# and holds the single-instance guard), so that the next run starts on a quiet machine. One
# untimed run of each program and build comes first. A failed run fails the benchmark with its
# reason.
#
# Runs in the benchmarks' own Wine prefix (target/bench/wineprefix, see bench/nsis/run.sh), with an
# installation of the sample (a silent install by the current setup) for the uninstallers to open
# their window on; it is uninstalled at the end. Both builds run from copies in folders of the same
# kind below the prefix user's local application data folder; the uninstallers find the
# installation through its registration, as the installed one does. Expects the Windows build
# (make win), the built pages and Debian's chromium.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
after_dir=$root/target
before_dir=${QORA_STARTUP_BEFORE:-$after_dir}
rounds=${QORA_BENCH_ROUNDS:-5}
for f in "$after_dir/setup.exe" "$after_dir/uninstall.exe"; do
  [ -f "$f" ] || { echo "startup: $f is missing; run make win first" >&2; exit 1; }
done
for f in "$before_dir/setup.exe" "$before_dir/uninstall.exe"; do
  [ -f "$f" ] || { echo "startup: QORA_STARTUP_BEFORE=$before_dir holds no ${f##*/}" >&2; exit 1; }
done
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || { echo "startup: chromium is missing (make deps)" >&2; exit 1; }
[ -d web/node_modules/playwright-core ] || { echo "startup: web/node_modules is missing (make web)" >&2; exit 1; }

source bench/bench-prefix.sh startup
folder_win="$scratch_win\\Velmora"
stop() {
  # The installation goes as a user's quiet uninstall takes it (entry, shortcuts, files).
  if [ -f "$scratch/Velmora/uninstall.exe" ]; then
    wine "$folder_win\\uninstall.exe" /S >/dev/null 2>&1 </dev/null ||
      echo "startup: the quiet uninstall of the benchmark's installation failed" >&2
  fi
  rm -rf "${scratch:?}"
  wineserver -k >/dev/null 2>&1 || true
  [ -z "$started_display" ] || kill "$QORA_XVFB_PID" 2>/dev/null || true
}
trap stop EXIT
rm -rf "$scratch"
mkdir -p "$scratch/before" "$scratch/after"
cp "$before_dir/setup.exe" "$before_dir/uninstall.exe" "$scratch/before/" &&
  cp "$after_dir/setup.exe" "$after_dir/uninstall.exe" "$scratch/after/" ||
  { echo "startup: cannot copy the programs into $scratch" >&2; exit 1; }

# No web runtime can be installed here: the prefix gets its registration, as on a PC that has it.
wine reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /t REG_SZ /d 120.0.0.0 /f >/dev/null 2>&1 </dev/null || { echo "startup: cannot register the web runtime stand-in" >&2; exit 1; }
wine "$scratch_win\\after\\setup.exe" /S "/D=$folder_win" >/dev/null 2>&1 </dev/null
status=$?
[ $status -eq 0 ] || { echo "startup: the silent install for the uninstallers ended with exit code $status" >&2; exit 1; }

if [ "$before_dir" = "$after_dir" ]; then
  echo "startup: the current build against itself (QORA_STARTUP_BEFORE=<folder> compares another)"
else
  echo "startup: before = $before_dir, after = $after_dir"
fi
node bench/startup/startup.mjs --rounds "$rounds" --prefix "$WINEPREFIX" \
  --before "$scratch_win\\before" --after "$scratch_win\\after" </dev/null
