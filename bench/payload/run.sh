#!/usr/bin/env bash
# The payload benchmark: the reader's throughput as a ratio to plain liblzma decoding of the
# sample payload, the multi-block form on the machine's threads against one thread and against
# the single-block form of the same files (one process, interleaved rounds), the size of both
# forms, then the peak memory of each way in a process of its own. Expects the Windows build,
# target/sample-payload.xz and target/sample-payload-single.xz (make win).
set -uo pipefail
cd "$(dirname "$0")/../.."
exe=target/build/win/bench/payload/payload_bench.exe
blob=target/sample-payload.xz
single=target/sample-payload-single.xz
for f in "$exe" "$blob" "$single"; do
  [ -f "$f" ] || { echo "payload: $f is missing; run make win first" >&2; exit 1; }
done
run() { bash scripts/wine-run.sh "$exe" "$blob" "$single" "$@" | tr -d '\r'; }

multi_size=$(stat -c %s "$blob")
single_size=$(stat -c %s "$single")
echo "payload: size, multi-block $multi_size bytes, single-block $single_size bytes: ratio" \
  "$(awk -v a="$multi_size" -v b="$single_size" 'BEGIN { printf "%.4f", a / b }') (goal: at most 1.06)"

run throughput "${QORA_BENCH_ROUNDS:-7}" || exit 1

# Peak memory: "none" maps the blobs and exits, so it shows what Wine's own process costs. The
# working set is the measure: Wine's peak pagefile figure stays near the process's start-up value
# whatever is allocated, so it is shown only for completeness.
modes=(none plain reader reader-one-thread reader-single)
declare -A ws pf
for mode in "${modes[@]}"; do
  line=$(run memory "$mode" | grep '^peak_working_set=') || { echo "payload: memory run '$mode' failed" >&2; exit 1; }
  ws[$mode]=$(sed -E 's/.*peak_working_set=([0-9]+).*/\1/' <<<"$line")
  pf[$mode]=$(sed -E 's/.*peak_pagefile=([0-9]+).*/\1/' <<<"$line")
done
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
for mode in "${modes[@]}"; do
  echo "payload: peak memory, $mode: working set $(mib "${ws[$mode]}") (pagefile figure $(mib "${pf[$mode]}"))"
done
echo "payload: peak working set, reader minus plain: $(mib $(( ws[reader] - ws[plain] ))) (goal: at most 8 MiB)"
