#!/bin/sh
# Cross-builds the Windows presets and runs their tests under Wine, headless.
# Usage: tests/win32/run.sh [preset...]   (default: win32-i686 win64-x86_64)
#
# Each preset has its own Wine prefix inside its build folder, made on first use.
# The test windows are message-only, so no X display is needed.
set -eu
cd "$(dirname "$0")/../.."

presets="${*:-win32-i686 win64-x86_64}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

export WINEDEBUG=-all
# No Mono or Gecko install prompts; the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

for preset in $presets; do
  case "$preset" in
    win32-i686) dir=build-win32 ;;
    win64-x86_64) dir=build-win64 ;;
    *) echo "run.sh: unknown preset $preset" >&2; exit 64 ;;
  esac
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"

  export WINEPREFIX="$PWD/$dir/wine-prefix"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== $preset: new Wine prefix in $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    # The prefix is complete once the server that built it has saved it and ended.
    wineserver --wait
  fi
  # One server for all the test programs instead of one started per program; when one
  # is running for this prefix already, that one serves.
  wineserver --persistent=60 2>/dev/null || true
  # Start the prefix's services now: started by the first test instead, they would
  # hold that test's output pipe open and ctest would wait for them.
  wineboot </dev/null >/dev/null 2>&1
  echo "== $preset: tests under Wine"
  status=0
  ctest --preset "$preset" -j "$jobs" || status=$?
  wineserver --kill || true
  [ "$status" -eq 0 ] || exit "$status"
done
