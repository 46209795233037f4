#!/usr/bin/env bash
# Cross-builds Hintwell without Qt for 64-bit Windows (MinGW-w64) and runs its
# suites under Wine in a throwaway prefix, inside scripts/test-env.sh:
#   - the unit suites, the WASAPI loopback backend on fakes of its COM interfaces
#     among them;
#   - the service client and its fault matrix against the in-process stand-in
#     over HTTP, and HTTPS through Schannel against the Linux stand-in;
#   - capture through Wine's PulseAudio driver on the private sound server.
# PortAudio, libcurl and cpp-httplib come from scripts/windows-deps.sh (its
# cache, or built from Debian's sources when missing).
#   scripts/test-windows.sh            incremental build in build/windows-cross
#   scripts/test-windows.sh --clean    from an empty build directory
#   scripts/test-windows.sh -R State   extra arguments go to ctest
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build_dir=build/windows-cross
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# ---- inside scripts/test-env.sh: a Wine prefix, then ctest --------------------
if [[ "${1:-}" == --inside-test-env ]]; then
    shift
    export HINTWELL_WINE64="$wine"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # Console programs only: Wine stays off the test display.
    unset DISPLAY WAYLAND_DISPLAY

    # A prefix of its own, removed afterwards whatever happens.
    scratch="$(mktemp -d "${TMPDIR:-/tmp}/hintwell-wine.XXXXXX")"
    export WINEPREFIX="$scratch/prefix"
    cleanup() {
        "$wineserver" -k >/dev/null 2>&1 || true
        "$wineserver" -w >/dev/null 2>&1 || true
        rm -rf "$scratch"
    }
    trap cleanup EXIT

    echo "test-windows: preparing a Wine prefix" >&2
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1
    "$wineserver" -w >/dev/null 2>&1 || true
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "test-windows: wineboot did not create the prefix" >&2
        exit 1
    fi
    # One server and one set of Wine's services for the whole run, started here
    # with their output going nowhere: services that a test program started
    # would hold ctest's output pipe open, and a server that came and went would
    # start them anew for every test program.
    "$wineserver" -p
    "$wine" cmd.exe /c exit >/dev/null 2>&1 </dev/null

    ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@"
    exit
fi

ctest_args=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --clean) rm -rf "$build_dir"; shift ;;
        *) ctest_args+=("$1"); shift ;;
    esac
done

# The host's packages: the Linux stand-in, the sound server, espeak-ng, and
# the source versions that windows-deps.sh follows.
scripts/setup.sh

# The cross tools: only what is missing, without recommends (Wine would
# otherwise bring GStreamer, Mesa and fonts that nothing here uses).
scripts/install-packages.sh scripts/packages/extra/windows.txt

scripts/windows-deps.sh portaudio19 curl cpp-httplib qt6-base

# The Linux stand-in that serves HTTPS to the Schannel suite (the dev build's,
# which scripts/test.sh builds in full later).
cmake --preset dev >/dev/null
cmake --build --preset dev --target hintwell-standin -- -j"$(nproc)"

cmake --preset windows-cross \
    -DHINTWELL_HOST_STANDIN="$root/build/dev/tools/standin/hintwell-standin" >/dev/null
cmake --build --preset windows-cross -- -j"$(nproc)"

exec scripts/test-env.sh bash "$root/scripts/test-windows.sh" --inside-test-env "${ctest_args[@]}"
