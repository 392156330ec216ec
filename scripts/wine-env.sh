#!/usr/bin/env bash
# Runs a command (usually ctest) with the Wine prefix of a Windows build tree:
#   scripts/wine-env.sh <build-dir> <command...>
# Creates <build-dir>/wineprefix on first use (HOME=<build-dir>/winehome, so the
# prefix's Desktop and Documents never point into the real home), starts Xvfb
# when no display is set, keeps one wineserver alive for the whole command
# (each Wine process then starts in milliseconds) and stops it afterwards.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <build-dir> <command...>" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
shift

wine_bin=/usr/lib/wine
export WINEPREFIX="$build_dir/wineprefix"
export HOME="$build_dir/winehome"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
export PATH="$wine_bin:$PATH"
mkdir -p "$HOME"

xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  # Pick a free display number so parallel runs don't collide.
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        sleep 0.1
      done
      break
    fi
  done
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating Wine prefix $WINEPREFIX" >&2
  wineboot -i >/dev/null 2>&1 || wine64 wineboot -i >/dev/null 2>&1
  wineserver -w
  # No window manager under Xvfb: unmanaged windows close at once.
  wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
  wineserver -w
fi

wineserver -p
wine64 wineboot >/dev/null 2>&1 || true
# Wine's desktop process starts with the first program that uses a window and
# inherits that program's standard handles; CTest would then wait for that
# test until the desktop idles out. Start it here with no pipes, and keep it
# for the whole session with the build's desktop keeper, when there is one.
wine64 rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
if [ -f "$build_dir/bin/desktop_keeper.exe" ]; then
  wine64 "$build_dir/bin/desktop_keeper.exe" </dev/null >/dev/null 2>&1 &
fi
"$@"
