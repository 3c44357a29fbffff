#!/usr/bin/env bash
# The many-small-files benchmark: a silent install, a reinstall over it and a quiet uninstall by our
# setup against the same by an NSIS installer of the same files (the peer of bench/nsis, with an
# uninstaller that removes its folder), and our uninstall against a plain delete loop too, in
# interleaved, rotated rounds in one run, each step a whole process under Wine; prints the ratios
# with their goals, then where our time goes, stage by stage and per file, from the run logs.
#
#   run.sh                         the generated payload of many small files (make_tree.py plus the
#                                  sample application), then the sample payload with target/setup.exe
#   run.sh [--payload=<blob.xz>] [--setup=<setup.exe>] [--label=<name>]
#                                  one payload: by default the generated one; without --setup, a
#                                  copy of target/setup.exe that carries the payload (swap_payload)
#
# Inputs are made again only when what they are made from changed. QORA_BENCH_ROUNDS sets the
# rounds (default 5). Fails on a failed or wrong install or uninstall, never on a missed goal.
# Runs in the benchmarks' own Wine prefix (target/bench/wineprefix, see bench/nsis/run.sh).
set -uo pipefail
caller=$(pwd)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/../.."
root=$(pwd)
rounds=${QORA_BENCH_ROUNDS:-5}
base=$root/target/bench/manyfiles
tools=$root/target/build/win/bench/manyfiles

if [ $# -eq 0 ]; then
  status=0
  bash "$self" --label=manyfiles || status=1
  bash "$self" --label=sample --payload=target/sample-payload.xz --setup=target/setup.exe || status=1
  exit $status
fi

absolute() { case $1 in /*) echo "$1" ;; *) echo "$caller/$1" ;; esac; }
payload= setup= label=
for arg in "$@"; do
  case $arg in
    --payload=?*) payload=$(absolute "${arg#--payload=}") ;;
    --setup=?*) setup=$(absolute "${arg#--setup=}") ;;
    --label=?*) label=${arg#--label=} ;;
    *) echo "usage: run.sh [--payload=<blob.xz>] [--setup=<setup.exe>] [--label=<name>]" >&2; exit 2 ;;
  esac
done
generated=
if [ -z "$payload" ]; then
  generated=1
  payload=$base/payload.xz
  label=${label:-manyfiles}
fi
label=${label:-payload}
[[ $label =~ ^[A-Za-z0-9_-]+$ ]] || { echo "manyfiles: the label may hold only letters, digits, - and _" >&2; exit 2; }
work=$base/$label
mkdir -p "$work"
fail() { echo "$label: $*" >&2; exit 1; }
command -v makensis >/dev/null || fail "makensis is missing (Debian package nsis: make deps)"

# True when the output is missing or older than any of the inputs.
stale() {
  local out=$1 input
  shift
  [ -f "$out" ] || return 0
  for input in "$@"; do [ "$input" -nt "$out" ] && return 0; done
  return 1
}
payload_version() {
  python3 -c 'import json, lzma, struct, sys
with lzma.open(sys.argv[1]) as s:
    head = s.read(12)
    print(json.loads(s.read(struct.unpack("<I", head[8:])[0]))["version"])' "$1"
}

# The generated payload: the package tree and the sample application, packed as the setup's own
# payload is (the build's uninstaller, blocks of 16 MiB), with the sample payload's version.
packer=$root/target/build/native/tools/packer/qora-pack
if [ -n "$generated" ]; then
  for f in "$packer" target/uninstall.exe target/sample-payload.xz target/sample-app/QORA.exe; do
    [ -f "$f" ] || fail "$f is missing; run make win first"
  done
  # The sample application folder is written together with the sample payload.
  if stale "$payload" bench/manyfiles/make_tree.py "$packer" target/uninstall.exe target/sample-payload.xz; then
    rm -rf "$base/app" "$payload"
    python3 bench/manyfiles/make_tree.py "$base/app" >"$base/make_tree.log" || fail "cannot write the package tree"
    cp -a target/sample-app/. "$base/app/" || fail "cannot copy the sample application"
    version=$(payload_version target/sample-payload.xz) || fail "cannot read the sample payload's version"
    "$packer" --uninstaller=target/uninstall.exe "$base/app" "$version" "$base/payload-partial.xz" >"$base/pack.log" 2>&1 ||
      { tail -n 3 "$base/pack.log" >&2; fail "qora-pack failed"; }
    mv "$base/payload-partial.xz" "$payload" && rm -rf "$base/app"
  fi
fi
[ -f "$payload" ] || fail "$payload is missing"

# The peer installer of the payload's own bytes, made again when the payload or the script changes.
peer=$work/peer-setup.exe
peer_source="$payload $(stat -c '%s %Y' "$payload")"
if [ ! -f "$peer" ] || [ ! -d "$work/files" ] || [ "$(cat "$work/peer-source.txt" 2>/dev/null)" != "$peer_source" ] ||
  [ bench/nsis/bench.nsi -nt "$peer" ]; then
  rm -rf "$work/files" "$peer" "$work/peer-source.txt"
  python3 bench/nsis/unpack_payload.py "$payload" "$work/files" >/dev/null || fail "cannot unpack the payload"
  makensis -V2 -DSOURCE="$work/files" -DOUTFILE="$peer" -DUNINSTALLER=peer-uninstall.exe bench/nsis/bench.nsi \
    >"$work/makensis.log" 2>&1 || { cat "$work/makensis.log" >&2; fail "makensis failed"; }
  echo "$peer_source" >"$work/peer-source.txt"
fi
file_count=$(find "$work/files" -type f | wc -l)
unpacked_bytes=$(find "$work/files" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
median_size=$(find "$work/files" -type f -printf '%s\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
packed_bytes=$(stat -c %s "$payload")

made_setup=
if [ -z "$setup" ]; then
  made_setup=1
  setup=$work/setup.exe
  for f in target/setup.exe "$tools/swap_payload.exe"; do [ -f "$f" ] || fail "$f is missing; run make win first"; done
fi
delete_tree=$tools/delete_tree.exe
[ -f "$delete_tree" ] || fail "$delete_tree is missing; run make win first"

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
windows_path() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }

if [ -n "$made_setup" ] && stale "$setup" "$payload" target/setup.exe "$tools/swap_payload.exe"; then
  wine "$tools/swap_payload.exe" "$(windows_path "$root/target/setup.exe")" "$(windows_path "$payload")" \
    "$(windows_path "$setup")" >"$work/swap.log" 2>&1 </dev/null || { cat "$work/swap.log" >&2; fail "cannot make the setup"; }
fi
[ -f "$setup" ] || fail "$setup is missing"

# Fresh folders below the prefix user's local application data folder.
local_app_data=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
scratch_win="$local_app_data\\qora-bench-$label"
scratch_unix=$(winepath -u "$scratch_win" 2>/dev/null | tr -d '\r')
[ -n "$scratch_unix" ] || fail "cannot resolve the prefix's local application data folder"
rm -rf "$scratch_unix"
mkdir -p "$scratch_unix"
trap 'rm -rf "$scratch_unix"; stop' EXIT

# A silent setup needs the web runtime; none can be installed here, so its registration is faked.
wine reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /t REG_SZ /d 120.0.0.0 /f >/dev/null 2>&1 || fail "cannot register the web runtime stand-in"

# Runs one Windows program to its end; prints the Unix times at which it was started and had ended;
# fails unless it exits 0.
timed() {
  local what=$1 launched ended status
  shift
  launched=$(date +%s.%N)
  wine "$@" >/dev/null 2>&1 </dev/null
  status=$?
  ended=$(date +%s.%N)
  [ $status -eq 0 ] || { echo "$label: $what ended with exit code $status" >&2; return 1; }
  echo "$launched $ended"
}
installed() { python3 bench/manyfiles/check_tree.py installed "$work/files" "$scratch_unix/$1" || { echo "$label: $2 left a wrong install" >&2; return 1; }; }
# What an uninstall left in its folder; fails when that is more than the allowed names.
removed() {
  local name=$1 what=$2 left
  shift 2
  left=$(python3 bench/manyfiles/check_tree.py removed "$scratch_unix/$name" "$@") ||
    { echo "$label: $what left files behind: $left" >&2; return 1; }
  echo "$left"
}
# True while a relaunched copy of our uninstaller runs in this prefix (it ends after its clean-up).
uninstaller_copy_running() {
  local pid
  for pid in $(pgrep -f 'QORA-uninstall-'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}

# Each way is a chain on one folder of its own: install into a new folder, install again over it
# (the reinstall), uninstall; the logged way installs and uninstalls with "/LOG=". Every install is
# checked byte for byte, every uninstall for what it left. Times go into times[<way>.<step>], the
# logged way's run logs into logs[<step>].
declare -A times logs left_after
record() { # way step "launched ended" [log]
  times[$1.$2]+="$(awk -v s="${3% *}" -v e="${3#* }" 'BEGIN { printf "%.3f", e - s }') "
  [ -z "${4:-}" ] || logs[$2]+="$3 $4"$'\n'
}
ours_chain() { # name way [logged]: the logged way leaves out the reinstall, to keep the run short
  local name=$1 way=$2 logged=${3:-} t log= folder_win="$scratch_win\\$1" step steps=(install reinstall)
  [ -z "$logged" ] || steps=(install)
  rm -rf "${scratch_unix:?}/$name"
  for step in "${steps[@]}"; do
    [ -z "$logged" ] || { log=$work/logs/$step-$name.log; rm -f "$log"; }
    t=$(timed "our setup ($step)" "$setup" /S ${log:+"/LOG=$(windows_path "$log")"} "/D=$folder_win") || return 1
    installed "$name" "our setup ($step)" || return 1
    record "$way" "$step" "$t" "$log"
  done
  # The installed copy ends when the relaunched copy has reported its exit code, before that copy
  # deletes the installed copy's own executable and the emptied folder: at that point "uninstall.exe"
  # may still be there, nothing else. The next run waits for the copy, which holds the setup mutex.
  [ -z "$logged" ] || { log=$work/logs/uninstall-$name.log; rm -f "$log"; }
  t=$(timed "our uninstaller" "$folder_win\\uninstall.exe" /S ${log:+"/LOG=$(windows_path "$log")"}) || return 1
  left_after[ours.return]=$(removed "$name" "our uninstaller" uninstall.exe) || return 1
  record "$way" uninstall "$t" "$log"
  local deadline=$((SECONDS + 60))
  while uninstaller_copy_running; do
    ((SECONDS < deadline)) || { echo "$label: the uninstaller's relaunched copy did not end within 60 s" >&2; return 1; }
    sleep 0.1
  done
  left_after[ours.copy]=$(removed "$name" "our uninstaller's clean-up") || return 1
  rm -rf "${scratch_unix:?}/$name"
}
nsis_chain() { # name [install only, no reinstall]
  local name=$1 t folder_win="$scratch_win\\$1" step steps=(install reinstall)
  [ -z "${2:-}" ] || steps=(install)
  rm -rf "${scratch_unix:?}/$name"
  for step in "${steps[@]}"; do
    t=$(timed "the NSIS peer ($step)" "$peer" /S "/D=$folder_win") || return 1
    installed "$name" "the NSIS peer ($step)" || return 1
    record nsis "$step" "$t"
  done
  # An NSIS uninstaller copies itself away and returns at once unless "_?=" names the folder: then
  # it works in place, so that its process lasts until the work is done, and it cannot delete its
  # own file, which keeps the folder too.
  t=$(timed "the NSIS peer's uninstaller" "$folder_win\\peer-uninstall.exe" /S "_?=$folder_win") || return 1
  left_after[nsis]=$(removed "$name" "the NSIS peer's uninstaller" peer-uninstall.exe) || return 1
  record nsis uninstall "$t"
  rm -rf "${scratch_unix:?}/$name"
}
# The plain delete loop over a copy of the same files (made by Linux, which gives the same tree).
plain_delete() { # name
  local name=$1 t
  rm -rf "${scratch_unix:?}/$name"
  cp -a "$work/files" "$scratch_unix/$name" || return 1
  t=$(timed "the plain delete loop" "$delete_tree" "$scratch_win\\$name") || return 1
  left_after[plain]=$(removed "$name" "the plain delete loop") || return 1
  record plain uninstall "$t"
}

mkdir -p "$work/logs"
# One untimed install and uninstall of each first: the first program of a run that touches the
# shell or COM waits for Wine's desktop and RPC services to start, a cost only one side would pay.
ours_chain warm-ours warm 1 && nsis_chain warm-nsis 1 && plain_delete warm-plain || exit 1
times=() logs=()
ways=(ours nsis logged plain)
for ((round = 0; round < rounds; round++)); do
  # Rotate the order, so that no way always meets a warmer or cooler machine.
  for ((turn = 0; turn < ${#ways[@]}; turn++)); do
    case ${ways[(round + turn) % ${#ways[@]}]} in
      ours) ours_chain "ours-$round" ours ;;
      nsis) nsis_chain "nsis-$round" ;;
      logged) ours_chain "logged-$round" logged 1 ;;
      plain) plain_delete "plain-$round" ;;
    esac || exit 1
  done
done

stats() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
declare -A best median
for key in "${!times[@]}"; do read -r best[$key] median[$key] < <(stats "${times[$key]}"); done
# The goals are those of a payload of many small files; the sample payload's ratios must only not
# get worse than they were.
line() { # what ours-key reference-key reference-name goal
  local goal="at most $5"
  [ "$label" != sample ] || goal="no worse than before"
  echo "$label: $1 ratio ours/$4: best $(ratio "${best[$2]}" "${best[$3]}"), median $(ratio "${median[$2]}" "${median[$3]}") (goal: $goal)"
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo "$label: $file_count files, $(mib "$unpacked_bytes") unpacked (median file $median_size bytes), $(mib "$packed_bytes") packed;" \
  "$rounds rounds, each step a whole process under Wine"
line install ours.install nsis.install NSIS 0.5
line reinstall ours.reinstall nsis.reinstall NSIS 0.6
line uninstall ours.uninstall nsis.uninstall NSIS 1.0
line uninstall ours.uninstall plain.uninstall "plain delete loop" 1.2
echo "$label: medians in seconds: install ours ${median[ours.install]}, NSIS ${median[nsis.install]};" \
  "reinstall ours ${median[ours.reinstall]}, NSIS ${median[nsis.reinstall]};" \
  "uninstall ours ${median[ours.uninstall]}, NSIS ${median[nsis.uninstall]}, plain delete loop ${median[plain.uninstall]}"
echo "$label: ours with /LOG=, same rounds: install ${median[logged.install]} s, uninstall ${median[logged.uninstall]} s"
echo "$label: left in the folder: by our uninstaller when it returned: ${left_after[ours.return]};" \
  "once its relaunched copy had ended: ${left_after[ours.copy]}"
echo "$label: left in the folder by the NSIS peer's uninstaller: ${left_after[nsis]}; by the plain delete loop: ${left_after[plain]}"

phases() { # step reference-key reference-name per-file-stage
  local runs=()
  mapfile -t runs < <(printf '%s' "${logs[$1]}")
  python3 bench/nsis/phases.py --label "$label" --what "our $1 (with /LOG=)" --reference "${median[$2]}" \
    --reference-name "$3" --files "$file_count" --per-file "$4" "${runs[@]}"
}
phases install nsis.install "NSIS's median install" copying || exit 1
phases uninstall nsis.uninstall "NSIS's median uninstall" removingFiles || exit 1
rm -f "$work"/logs/*.log
