#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build, one after the other (fuzz/<name>.cpp is the program
# <build>/fuzz/fuzz_<name>, its seeds are fuzz/corpus/<name>/):
#   fuzz.sh <build> time <seconds>  each target for that long; the corpus it grows is kept in
#                                   target/fuzz/corpus/<name>/ for the next run
#   fuzz.sh <build> check <runs>    each target over its seeds, then up to <runs> runs in all with
#                                   the fixed seed 1 (repeatable; nothing is kept but findings)
# Prints each target's number of runs. A crash, leak, time-out or broken invariant fails the
# script; the input that caused it is kept in target/fuzz/findings/<name>/.
set -uo pipefail

build=$1
mode=$2
amount=$3
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/target/fuzz
mkdir -p "$work/logs"

# Repeatable checks need fixed addresses too: libFuzzer also mutates with the values that the code
# compares, pointers among them. Without the right to turn address randomisation off, the checks
# still run, only not the same way each time.
fixed_addresses=()
if [ "$mode" = check ]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed_addresses=(setarch "$(uname -m)" -R)
  else
    echo "fuzz.sh: address randomisation stays on; runs are not repeatable here" >&2
  fi
fi

failed=()
for source in "$root"/fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  program=$build/fuzz/fuzz_$name
  seeds=$root/fuzz/corpus/$name
  findings=$work/findings/$name
  log=$work/logs/$name.log
  mkdir -p "$findings"
  # New inputs go to the first corpus folder; the seeds in the tree are only read.
  case $mode in
    time)
      corpus=$work/corpus/$name
      mkdir -p "$corpus"
      limits=(-max_total_time="$amount")
      ;;
    check)
      corpus=$(mktemp -d)
      # -reload=0: re-reading the corpus folder on a timer would make the order of inputs vary.
      limits=(-runs="$amount" -seed=1 -reload=0)
      ;;
    *)
      echo "fuzz.sh: unknown mode $mode" >&2
      exit 2
      ;;
  esac
  "${fixed_addresses[@]}" "$program" "${limits[@]}" -timeout=20 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "$seeds" >"$log" 2>&1
  status=$?
  [ "$mode" = check ] && rm -rf "$corpus"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    printf '%-20s %10s runs, nothing found\n' "$name" "${runs:-?}"
  else
    printf '%-20s %10s runs, FOUND (exit %d); log %s\n' "$name" "${runs:-?}" "$status" "$log"
    grep -E '^(==[0-9]+==ERROR|invariant broken|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -n 8
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
