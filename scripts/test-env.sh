#!/usr/bin/env bash
# Runs a command inside the private environment the tests need, and tears it
# down afterwards:
#   - a throwaway HOME (state files, keyring) and XDG_RUNTIME_DIR,
#   - a D-Bus session with an unlocked gnome-keyring (Secret Service),
#   - a private PulseAudio server with a null sink "calls" (monitor: calls.monitor),
#     a null source "mic" and "callmix", an input source carrying what "calls" plays,
#   - an Xvfb display with the trayer tray host.
# Usage: scripts/test-env.sh <command> [args...]
set -euo pipefail

if [[ "${HINTWELL_TEST_ENV_INNER:-}" != 1 ]]; then
    work="$(mktemp -d /tmp/hintwell-test.XXXXXX)"
    mkdir -p "$work/home" "$work/run"
    chmod 700 "$work/run"
    export HINTWELL_TEST_WORK="$work"
    export HOME="$work/home"
    export XDG_RUNTIME_DIR="$work/run"
    export XDG_CONFIG_HOME="$HOME/.config"
    export HINTWELL_TEST_ENV_INNER=1
    status=0
    dbus-run-session -- "$0" "$@" || status=$?
    rm -rf "$work"
    exit $status
fi

# PortAudio's ALSA probe opens the JACK plugin, whose client library keeps a
# Berkeley DB under /dev/shm. A test process killed while holding its lock
# leaves every later JACK open waiting forever, so start from a fresh one.
jack_db="/dev/shm/jack_db-$(id -u)"
rm -rf "$jack_db" 2>/dev/null || true

pids=()
cleanup() {
    rm -rf "$jack_db" 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [[ -n "${PULSE_SERVER:-}" ]]; then pulseaudio --kill 2>/dev/null || true; fi
    gnome-keyring-daemon --replace --daemonize --components= >/dev/null 2>&1 || true
    pkill -u "$(id -u)" -f "gnome-keyring-daemon.*$HOME" 2>/dev/null || true
}
trap cleanup EXIT

# Secret Service: an unlocked login keyring with a throwaway password.
eval "$(printf 'hintwell-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true

# Sound: the private PulseAudio server of the tests (scripts/lib/test-sound-server.sh).
if command -v pulseaudio >/dev/null; then
    if "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/test-sound-server.sh" \
        "$HINTWELL_TEST_WORK/pulse.log"; then
        export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    else
        echo "test-env: PulseAudio did not start (audio integration tests will skip)" >&2
    fi
fi

# Display: Xvfb plus a tray host.
if command -v Xvfb >/dev/null; then
    # The server takes the first free display itself and names it once it
    # accepts connections: two environments starting at once never share one.
    display_file="$HINTWELL_TEST_WORK/display"
    : >"$display_file"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do
        [[ -s "$display_file" ]] && break
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    if [[ -s "$display_file" ]]; then
        export DISPLAY=":$(tr -dc 0-9 <"$display_file")"
    else
        echo "test-env: Xvfb did not start (display tests will skip)" >&2
        unset DISPLAY
    fi
    if [[ -n "${DISPLAY:-}" ]] && command -v trayer >/dev/null; then
        trayer --edge top --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
        pids+=($!)
    fi
fi

"$@"
