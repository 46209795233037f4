#!/usr/bin/env bash
# Cross-builds Hintwell for 64-bit Windows (MinGW-w64) and runs its
# suites under Wine in a throwaway prefix, inside scripts/test-env.sh:
#   - the unit suites, the WASAPI loopback backend on fakes of its COM interfaces
#     among them;
#   - the service client and its fault matrix against the in-process stand-in
#     over HTTP, and HTTPS through Schannel against the Linux stand-in;
#   - capture through Wine's PulseAudio driver on the private sound server;
#   - the window's suites on Qt's offscreen platform;
# then packages the program, signed with a throwaway certificate and every
# file verified (tests/package/windows_sign_test.sh), and runs
# tests/e2e/windows/wine_e2e.sh: the installer, the program on the test
# display against the Linux stand-in, a spoken phrase, a second start, an
# upgrade over the running program, the uninstaller while it runs.
# PortAudio, libcurl, cpp-httplib and Qt come from scripts/windows-deps.sh (its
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
    # The suites are console programs and the gui ones use the offscreen
    # platform: Wine stays off the test display, which only the end-to-end
    # run below uses.
    test_display="${DISPLAY:-}"
    unset DISPLAY WAYLAND_DISPLAY
    run_e2e=0
    if [[ "${1:-}" == --e2e ]]; then
        run_e2e=1
        shift
    fi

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

    status=0
    started=$SECONDS
    ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@" || status=$?
    echo "test-windows: stage suites under Wine: $((SECONDS - started)) s" >&2
    if [[ $run_e2e == 1 ]]; then
        started=$SECONDS
        version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
        DISPLAY="$test_display" HINTWELL_E2E_SIGN_CA="$build_dir/signing-test/ca.pem" \
            bash tests/e2e/windows/wine_e2e.sh \
            "$build_dir/Hintwell-$version-setup.exe" build/dev/tools/standin/hintwell-standin ||
            status=1
        echo "test-windows: stage installer and end-to-end run under Wine: $((SECONDS - started)) s" >&2
    else
        echo "test-windows: the end-to-end run is left out when ctest is given a selection" >&2
    fi
    exit $status
fi

ctest_args=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --clean) rm -rf "$build_dir"; shift ;;
        *) ctest_args+=("$1"); shift ;;
    esac
done

stage_start=$SECONDS
stage() {
    echo "test-windows: stage $1: $((SECONDS - stage_start)) s" >&2
    stage_start=$SECONDS
}

# The host's packages: the Linux stand-in, the sound server, espeak-ng, and
# the source versions that windows-deps.sh follows.
scripts/setup.sh

# The cross tools: only what is missing, without recommends (Wine would
# otherwise bring GStreamer, Mesa and fonts that nothing here uses).
scripts/install-packages.sh scripts/packages/extra/windows.txt

stage packages
scripts/windows-deps.sh portaudio19 curl cpp-httplib qt6-base
stage "Windows libraries"

# The Linux stand-in that serves HTTPS to the Schannel suite (the dev build's,
# which scripts/test.sh builds in full later).
cmake --preset dev >/dev/null
cmake --build --preset dev --target hintwell-standin -- -j"$(nproc)"

cmake --preset windows-cross \
    -DHINTWELL_HOST_STANDIN="$root/build/dev/tools/standin/hintwell-standin" >/dev/null
cmake --build --preset windows-cross -- -j"$(nproc)"
stage "cross build"

# What a Windows user downloads, which the end-to-end run installs: signed
# with a certificate made for the run, every file verified.
tests/package/windows_sign_test.sh
stage "zip and installer, signed and verified"

e2e=(--e2e)
[[ ${#ctest_args[@]} -eq 0 ]] || e2e=()
exec scripts/test-env.sh bash "$root/scripts/test-windows.sh" --inside-test-env "${e2e[@]}" "${ctest_args[@]}"
