#!/usr/bin/env bash
# The size report: what each program is made of (by library and by module, read from its link map)
# and the stripped setup program's size beyond its payload against the goal.
# Expects the Windows build and target/sample-payload.xz (make win).
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
blob=$root/target/sample-payload.xz
maps=$root/target/build/win/installer/programs
work=$root/target/bench/size

for f in "$blob" target/setup.exe target/uninstall.exe "$maps/setup.map" "$maps/uninstall.map"; do
  [ -f "$f" ] || { echo "size: $f is missing; run make win first" >&2; exit 1; }
done
# The map is written by the same link as the program, a moment apart: one older by more than that
# belongs to an earlier build.
for program in setup uninstall; do
  (( $(stat -c %Y "target/$program.exe") - $(stat -c %Y "$maps/$program.map") <= 5 )) ||
    { echo "size: $maps/$program.map is older than target/$program.exe; run make win" >&2; exit 1; }
done

mkdir -p "$work"
for program in setup uninstall; do
  x86_64-w64-mingw32-strip -o "$work/$program-stripped.exe" "target/$program.exe" ||
    { echo "size: cannot strip a copy of target/$program.exe" >&2; exit 1; }
done
python3 - "$work/setup-stripped.exe" "$work/uninstall-stripped.exe" "$blob" <<'PY' || exit 1
import sys
setup, uninstall, blob = sys.argv[1:]
data, payload = open(setup, "rb").read(), open(blob, "rb").read()
if payload not in data:
    sys.exit(f"size: target/setup.exe does not carry {blob} (built with another PAYLOAD=, or out of date: run make win)")
own = len(data) - len(payload)
print(f"size: stripped setup.exe beyond its payload: {own} bytes = {own / 1e6:.2f} MB = {own / 1048576:.2f} MiB"
      " (goal: at most 1.5 MB)")
other = len(open(uninstall, "rb").read())
print(f"size: stripped uninstall.exe: {other} bytes = {other / 1e6:.2f} MB")
PY
rm -f "$work"/*-stripped.exe

for program in setup uninstall; do
  python3 bench/size/map_sizes.py "$maps/$program.map" "$program.exe" || exit 1
done
echo "size: the README's table (bytes in the image by part, from the link maps):"
python3 bench/size/map_sizes.py --markdown "setup.exe=$maps/setup.map" "uninstall.exe=$maps/uninstall.map" || exit 1
