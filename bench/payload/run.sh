#!/usr/bin/env bash
# The payload benchmark: the reader's throughput as a ratio to plain liblzma decoding of the
# sample payload (one process, interleaved rounds), then the peak memory of each way in a process
# of its own. Expects the Windows build and target/sample-payload.xz (make win).
set -uo pipefail
cd "$(dirname "$0")/../.."
exe=target/build/win/bench/payload/payload_bench.exe
blob=target/sample-payload.xz
for f in "$exe" "$blob"; do
  [ -f "$f" ] || { echo "payload: $f is missing; run make win first" >&2; exit 1; }
done
run() { bash scripts/wine-run.sh "$exe" "$blob" "$@" | tr -d '\r'; }

run throughput "${QORA_BENCH_ROUNDS:-7}" || exit 1

# Peak memory: "none" maps the blob and exits, so it shows what Wine's own process costs. The
# working set is the measure: Wine's peak pagefile figure stays near the process's start-up value
# whatever is allocated, so it is shown only for completeness.
declare -A ws pf
for mode in none plain reader; do
  line=$(run memory "$mode" | grep '^peak_working_set=') || { echo "payload: memory run '$mode' failed" >&2; exit 1; }
  ws[$mode]=$(sed -E 's/.*peak_working_set=([0-9]+).*/\1/' <<<"$line")
  pf[$mode]=$(sed -E 's/.*peak_pagefile=([0-9]+).*/\1/' <<<"$line")
done
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
for mode in none plain reader; do
  echo "payload: peak memory, $mode: working set $(mib "${ws[$mode]}") (pagefile figure $(mib "${pf[$mode]}"))"
done
echo "payload: peak working set, reader minus plain: $(mib $(( ws[reader] - ws[plain] ))) (goal: at most 8 MiB)"
