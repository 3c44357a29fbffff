# Sourced by the scripts that run Windows programs: one Wine prefix in the build tree, a display
# for windows and message boxes, and a persistent wineserver for the run.
_qora_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${QORA_WINEPREFIX:-$_qora_root/target/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64

# Creates the prefix once (no Mono, no Gecko, no menu entries).
qora_wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    # Wine links the profile's Desktop, Documents... to the Linux home folder; the prefix keeps
    # its own, so that nothing a program writes there lands outside it.
    local link
    for link in "$WINEPREFIX"/drive_c/users/*/*; do
      if [ -L "$link" ]; then rm -f "$link" && mkdir -p "$link"; fi
    done
  fi
}

# Starts a virtual display when none is set; remembers the server's pid to stop it later.
qora_display_start() {
  if [ -z "${DISPLAY:-}" ]; then
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    QORA_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  fi
}

qora_wine_start() {
  qora_display_start
  qora_wine_prefix
  wineserver -p >/dev/null 2>&1 || true
}

qora_wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "${QORA_XVFB_PID:-}" ]; then kill "$QORA_XVFB_PID" 2>/dev/null || true; fi
}
