#!/usr/bin/env bash
# The main job, end to end under Wine in a throwaway prefix: a silent install of the sample
# payload, what it put on the machine, then the registered quiet uninstall and what is left; then
# the same install and uninstall from their windows, driven in headless chromium, with a
# screenshot of each screen in target/demo/.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/wine-env.sh"
cd "$root"

section() { printf '\n== %s\n' "$*"; }
reg_value() {  # key value -> the value's data
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora'
folder='C:\Program Files (Demo)\QORA  Demo'
unix_folder="$WINEPREFIX/drive_c/Program Files (Demo)/QORA  Demo"

# No web runtime can be installed here: the prefix gets its registration, as on a PC that has it.
wine reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /t REG_SZ /d 120.0.0.0 /f >/dev/null 2>&1

section "setup.exe /S \"/D=$folder\""
start=$(date +%s.%N)
wine target/setup.exe /S "/D=$folder"
status=$?
printf "exit code %d after %s s\n" "$status" "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
[ "$status" -eq 0 ] || { echo "demo: the silent install failed" >&2; exit 1; }

section "installed files"
(cd "$unix_folder" && find . -type f -printf '%10s  %P\n' | sort -k2)

section "install.json"
cat "$unix_folder/install.json"; echo

section "uninstall entry ($uninstall_key)"
wine reg query "$uninstall_key" | tr -d '\r' | sed -n 's/^    //p'

section "shortcuts"
users="$WINEPREFIX/drive_c/users/$(whoami)"
find "$users" -name '*.lnk' -printf '%P\n' 2>/dev/null | grep -i 'qora' || echo "(none)"

quiet=$(reg_value "$uninstall_key" QuietUninstallString)
section "registered quiet uninstall: $quiet"
program=$(printf '%s' "$quiet" | sed -n 's/^"\([^"]*\)".*/\1/p')
arguments=$(printf '%s' "$quiet" | sed -n 's/^"[^"]*" *//p')
wine "$program" $arguments
status=$?
echo "exit code $status"
sleep 2  # the relaunched copy finishes its after-exit clean-up

section "after the uninstall"
if [ -e "$unix_folder" ]; then echo "install folder still there:"; find "$unix_folder"; else echo "install folder: gone"; fi
if wine reg query "$uninstall_key" >/dev/null 2>&1; then echo "uninstall entry: still there"; else echo "uninstall entry: gone"; fi
find "$users" -name '*.lnk' 2>/dev/null | grep -qi qora && echo "shortcuts: still there" || echo "shortcuts: gone"
[ "$status" -eq 0 ] && [ ! -e "$unix_folder" ] || { echo "demo: the silent uninstall failed" >&2; exit 1; }

node "$root/web/programs/demo.mjs" "$folder"
