#!/usr/bin/env bash
# Runs a Windows test program (under its emulator) beside a phrase player:
# speaks "Расскажите о себе" with espeak-ng, tells the program where the WAV
# is and which file to create when it wants it played, and plays it into the
# private PulseAudio sink "calls" with paplay each time that file appears.
#   with_phrase_player.sh EMULATOR PROGRAM [ARGS...]
set -uo pipefail

dir="$(mktemp -d "${TMPDIR:-/tmp}/hintwell-phrase.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
# Wine sees this machine's root as drive Z:.
windows_path() { local p="$1"; echo "Z:${p//\//\\}"; }

if espeak-ng -v ru -s 150 -w "$dir/phrase.wav" "Расскажите о себе" >/dev/null 2>&1; then
    export HINTWELL_TEST_PHRASE="$(windows_path "$dir/phrase.wav")"
    export HINTWELL_TEST_PLAY_REQUEST="$(windows_path "$dir/play")"
else
    echo "with_phrase_player: espeak-ng could not speak the phrase" >&2
fi

"$@" &
program=$!
while kill -0 "$program" 2>/dev/null; do
    if [[ -f "$dir/play" ]]; then
        rm -f "$dir/play"
        paplay -d calls "$dir/phrase.wav" || echo "with_phrase_player: paplay failed" >&2
    fi
    sleep 0.05
done
wait "$program"
