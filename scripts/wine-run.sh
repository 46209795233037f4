#!/usr/bin/env bash
# Runs one Windows program of the cross build under wine64: the emulator that
# CMake and ctest use for build/windows-cross. scripts/test-windows.sh hands
# it a throwaway WINEPREFIX; without one it keeps a prefix inside the build
# directory, made on first use.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

wine="${HINTWELL_WINE64:-/usr/lib/wine/wine64}"
if [[ ! -x "$wine" ]]; then
    echo "wine-run: $wine not found (scripts/test-windows.sh installs wine64)" >&2
    exit 127
fi

export WINEPREFIX="${WINEPREFIX:-$root/build/windows-cross/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko install prompts, no windows on any display.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
# The compiler's runtime DLLs, which Qt's DLLs import (the programs themselves
# link it statically); an installed Hintwell carries them beside it.
runtime="$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll 2>/dev/null || true)"
if [[ "$runtime" == /* ]]; then
    winpthread="$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)"
    export WINEPATH="Z:${runtime%/*};Z:${winpthread%/*}${WINEPATH:+;$WINEPATH}"
fi

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    # Two tests may start at once on a fresh prefix: one makes it.
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 8>"$WINEPREFIX.lock"
    flock 8
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        mkdir -p "$WINEPREFIX"
        "$wine" wineboot --init >/dev/null 2>&1
        # wineboot returns before the registry is on disk.
        "${wine%/*}/wineserver" -w 2>/dev/null || true
    fi
    exec 8>&-
fi

exec "$wine" "$@"
