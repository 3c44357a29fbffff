#!/usr/bin/env bash
# The silent-install benchmark: target/setup.exe /S /D=<folder> against a silent install of the
# same files by an NSIS installer (per user, solid LZMA, 64 MiB dictionary), interleaved rounds in
# the same run, each install into a fresh folder of the same kind; prints the ratio ours/NSIS, then
# where our install's time goes, phase by phase, from its run log.
#
# Both installers run in a Wine prefix of this benchmark's own (target/bench/wineprefix), because a
# silent setup registers itself and makes shortcuts, which must not change the prefix that the
# tests and the demo use. Expects the Windows build and target/sample-payload.xz (make win).
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
blob=$root/target/sample-payload.xz
setup=$root/target/setup.exe
work=$root/target/bench/nsis
rounds=${QORA_BENCH_ROUNDS:-5}

[ -f "$blob" ] || { echo "nsis: $blob is missing; run make win first" >&2; exit 1; }
command -v makensis >/dev/null || { echo "nsis: makensis is missing (Debian package nsis: make deps)" >&2; exit 1; }

# The peer installer, rebuilt when the payload changes: the payload's files unpacked, then packed.
peer=$work/peer-setup.exe
mkdir -p "$work"
if [ ! -f "$peer" ] || [ "$blob" -nt "$peer" ] || [ bench/nsis/bench.nsi -nt "$peer" ]; then
  rm -rf "$work/files" "$peer"
  python3 bench/nsis/unpack_payload.py "$blob" "$work/files" >/dev/null || { echo "nsis: cannot unpack the payload" >&2; exit 1; }
  makensis -V2 -DSOURCE="$work/files" -DOUTFILE="$peer" bench/nsis/bench.nsi >"$work/makensis.log" 2>&1 ||
    { cat "$work/makensis.log" >&2; echo "nsis: makensis failed" >&2; exit 1; }
fi
file_count=$(find "$work/files" -type f | wc -l)

export QORA_WINEPREFIX=$root/target/bench/wineprefix
source scripts/wine-env.sh
started_display=
if [ -z "${DISPLAY:-}" ]; then qora_display_start; started_display=1; fi
qora_wine_prefix
wineserver -p >/dev/null 2>&1 || true
stop() {
  wineserver -k >/dev/null 2>&1 || true
  [ -z "$started_display" ] || kill "$QORA_XVFB_PID" 2>/dev/null || true
}
trap stop EXIT

# Fresh folders below the prefix user's local application data folder.
local_app_data=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
scratch_win="$local_app_data\\qora-bench-nsis"
scratch_unix=$(winepath -u "$scratch_win" 2>/dev/null | tr -d '\r')
[ -n "$scratch_unix" ] || { echo "nsis: cannot resolve the prefix's local application data folder" >&2; exit 1; }
rm -rf "$scratch_unix"
mkdir -p "$scratch_unix"
trap 'rm -rf "$scratch_unix"; stop' EXIT

# Every unpacked file must be there, byte for byte, after an install.
same_files() {
  local dir=$1 f
  while IFS= read -r -d '' f; do
    cmp -s "$f" "$dir/${f#"$work/files/"}" || { echo "nsis: ${f#"$work/files/"} differs or is missing in $dir" >&2; return 1; }
  done < <(find "$work/files" -type f -print0)
}

# One silent install into a fresh folder: prints its wall-clock seconds and its process time (user
# and system, steadier on a busy machine); fails unless it exits 0 with every file in place.
install_once() {
  local exe=$1 name=$2 status times
  rm -rf "${scratch_unix:?}/$name"
  times=$( { TIMEFORMAT='%R %U %S'; time wine "$exe" /S "/D=$scratch_win\\$name" >/dev/null 2>&1 </dev/null; } 2>&1 )
  status=$?
  [ $status -eq 0 ] || { echo "nsis: $(basename "$exe") /S ended with exit code $status" >&2; return 1; }
  same_files "$scratch_unix/$name" || return 1
  rm -rf "${scratch_unix:?}/$name"
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$times"
}

if [ ! -f "$setup" ]; then
  # Prove the peer side still works, so that the comparison runs as soon as the setup exists.
  install_once "$peer" peer-check >/dev/null || exit 1
  echo "nsis: the peer installer installs all $file_count files; skipped the comparison: target/setup.exe is not built yet"
  exit 0
fi

# A silent setup needs the web runtime; none can be installed here, so its registration is faked.
wine reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /t REG_SZ /d 120.0.0.0 /f >/dev/null 2>&1 || { echo "nsis: cannot register the web runtime stand-in" >&2; exit 1; }

# The floor: plain liblzma decoding of the same blob written to plain files, as a process of its
# own (the install benchmark's plain way), which shows how much of the gap is the decoder itself.
plain_exe=$root/target/build/win/bench/install/install_bench.exe
blob_win=$(winepath -w "$blob" 2>/dev/null | tr -d '\r')
plain_once() {
  local times status
  times=$( { TIMEFORMAT='%R %U %S'; time wine "$plain_exe" "$blob_win" memory plain >/dev/null 2>&1 </dev/null; } 2>&1 )
  status=$?
  [ $status -eq 0 ] || { echo "nsis: the plain decoding process ended with exit code $status" >&2; return 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$times"
}
# Where our time goes: the same silent install with "/LOG=", as a way of its own in the same
# rotation, whose records date the phases inside the process beside the wall-clock time from its
# start to its end. The unlogged way stays the one compared with NSIS.
phase_log_unix=$work/phases.log
phase_log_win=$(winepath -w "$phase_log_unix" 2>/dev/null | tr -d '\r')
phase_runs=$work/phases-runs.txt
rm -f "$work"/phases-*.log "$phase_runs"
logged_once() {
  local round=$1 launched ended status
  rm -rf "${scratch_unix:?}/logged-$round" "$phase_log_unix"
  launched=$(date +%s.%N)
  wine "$setup" /S "/LOG=$phase_log_win" "/D=$scratch_win\\logged-$round" >/dev/null 2>&1 </dev/null
  status=$?
  ended=$(date +%s.%N)
  [ $status -eq 0 ] || { echo "nsis: the logged silent install ended with exit code $status" >&2; return 1; }
  same_files "$scratch_unix/logged-$round" || return 1
  rm -rf "${scratch_unix:?}/logged-$round"
  mv "$phase_log_unix" "$work/phases-$round.log"
  echo "$launched $ended $work/phases-$round.log" >>"$phase_runs"
  awk -v s="$launched" -v e="$ended" 'BEGIN { printf "%.3f 0\n", e - s }'
}
ways=(ours nsis logged)
[ -f "$plain_exe" ] && ways+=(plain)
declare -A wall_times cpu_times
# One untimed install of each first: the first program of a run that touches the shell or COM
# waits for Wine's desktop and RPC services to start, a cost that only one side would pay.
install_once "$setup" warm-ours >/dev/null && install_once "$peer" warm-nsis >/dev/null || exit 1
for ((round = 0; round < rounds; round++)); do
  # Rotate the order, so that no way always meets a warmer or cooler machine.
  for ((turn = 0; turn < ${#ways[@]}; turn++)); do
    way=${ways[(round + turn) % ${#ways[@]}]}
    case $way in
      ours) result=$(install_once "$setup" "ours-$round") ;;
      nsis) result=$(install_once "$peer" "nsis-$round") ;;
      plain) result=$(plain_once) ;;
      logged) result=$(logged_once "$round") ;;
    esac
    [ -n "$result" ] || exit 1
    read -r wall cpu <<<"$result"
    wall_times[$way]+="$wall " cpu_times[$way]+="$cpu "
  done
done

stats() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
read -r ob om < <(stats "${wall_times[ours]}")
read -r nb nm < <(stats "${wall_times[nsis]}")
read -r obc omc < <(stats "${cpu_times[ours]}")
read -r nbc nmc < <(stats "${cpu_times[nsis]}")
echo "nsis: silent install of $file_count files, $rounds rounds each (each a whole process under Wine)"
echo "nsis: silent install ratio ours/NSIS: best $(ratio "$ob" "$nb"), median $(ratio "$om" "$nm") (goal: at most 0.55)"
echo "nsis: the same in process time (user and system): best $(ratio "$obc" "$nbc"), median $(ratio "$omc" "$nmc")"
if [ -n "${wall_times[plain]:-}" ]; then
  read -r pb pm < <(stats "${wall_times[plain]}")
  read -r pbc pmc < <(stats "${cpu_times[plain]}")
  echo "nsis: floor, plain liblzma decoding and writing in a process/NSIS: best $(ratio "$pb" "$nb"), median $(ratio "$pm" "$nm");" \
    "in process time: best $(ratio "$pbc" "$nbc"), median $(ratio "$pmc" "$nmc")"
fi
echo "nsis: (medians on this machine: ours $om s, NSIS $nm s)"
read -r lb lm < <(stats "${wall_times[logged]}")
echo "nsis: our silent install with /LOG=, same rounds: median $(ratio "$lm" "$nm") of NSIS's"
mapfile -t logged_runs <"$phase_runs"
python3 bench/nsis/phases.py --reference "$nm" "${logged_runs[@]}" || exit 1
rm -f "$work"/phases-*.log "$phase_runs"
