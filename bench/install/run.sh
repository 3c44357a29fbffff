#!/usr/bin/env bash
# The install benchmark: a fresh install of the sample payload and an install over an existing
# installation, each as a ratio to plain liblzma decoding and plain file writes of the same bytes,
# and the fresh install of the multi-block payload against that of the single-block form; the
# reinstall, the repair of one damaged file and the check of the installation (/VERIFY's work),
# each against the fresh install (one process, interleaved rounds); then the peak memory of each
# way in a process of its own.
# Expects the Windows build, target/sample-payload.xz and target/sample-payload-single.xz (make win).
set -uo pipefail
cd "$(dirname "$0")/../.."
exe=target/build/win/bench/install/install_bench.exe
blob=target/sample-payload.xz
single=target/sample-payload-single.xz
for f in "$exe" "$blob" "$single"; do
  [ -f "$f" ] || { echo "install: $f is missing; run make win first" >&2; exit 1; }
done
run() { bash scripts/wine-run.sh "$exe" "$blob" "--single=$single" "$@" | tr -d '\r'; }

run throughput "${QORA_BENCH_ROUNDS:-7}" || exit 1
run phases || exit 1

# Peak memory: "none" opens the payload's manifest and exits, so it shows what Wine's own process
# costs. The working set is the measure (see bench/payload/run.sh for why not the pagefile figure).
modes=(none plain install install-single)
declare -A ws pf
for mode in "${modes[@]}"; do
  line=$(run memory "$mode" | grep '^peak_working_set=') || { echo "install: memory run '$mode' failed" >&2; exit 1; }
  ws[$mode]=$(sed -E 's/.*peak_working_set=([0-9]+).*/\1/' <<<"$line")
  pf[$mode]=$(sed -E 's/.*peak_pagefile=([0-9]+).*/\1/' <<<"$line")
done
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
for mode in "${modes[@]}"; do
  echo "install: peak memory, $mode: working set $(mib "${ws[$mode]}") (pagefile figure $(mib "${pf[$mode]}"))"
done
echo "install: peak working set, install minus plain: $(mib $(( ws[install] - ws[plain] ))) (goal: at most 8 MiB)"
echo "install: peak working set of the install: $(mib "${ws[install]}") (goal: at most 160 MiB)"
