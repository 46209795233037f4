#!/usr/bin/env bash
# Starts the tests' private PulseAudio server (XDG_RUNTIME_DIR/pulse/native):
# one null sink "calls" (what the call plays), a silent null source "mic",
# and "callmix", an input that carries what "calls" plays (a source of its
# own, not a monitor), as the default source. Run by scripts/test-env.sh, and
# again by whatever restarts the server in the middle of a test.
# Usage: scripts/lib/test-sound-server.sh <log file>
set -euo pipefail
log="${1:-/dev/null}"
pulseaudio -n --daemonize=yes --exit-idle-time=-1 --log-target=stderr --log-level=error \
    --load="module-null-sink sink_name=calls sink_properties=device.description=Speakers" \
    --load="module-null-source source_name=mic description=Microphone channels=1" \
    --load="module-remap-source source_name=callmix master=calls.monitor source_properties='device.description=\"Call mix\"'" \
    --load="module-native-protocol-unix auth-anonymous=1" 2>>"$log"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink calls >/dev/null 2>&1 || true
pactl set-default-source callmix >/dev/null 2>&1 || true
