#!/usr/bin/env bash
# The Windows program as a user gets it, under Wine on the test display of
# scripts/test-env.sh (Xvfb with a tray host, the private PulseAudio server):
#   1. the installer runs silently (/S) into a fresh prefix: the program under
#      %LOCALAPPDATA%\Programs\Hintwell, a Start-menu shortcut, an entry in
#      "Apps & features";
#   2. the installed hintwell.exe, pointed at the Linux stand-in with a bearer
#      token and seeing every font of this machine (Noto Color Emoji among
#      them), maps its frameless window "Hintwell" at its start geometry, docks
#      its tray icon, and loads account, models and settings with that token;
#      Wine refuses the display affinity, so the window is redrawn without the
#      layered style (a probe reads its real extended style and affinity), and
#      the program says that hiding from screen share failed;
#   3. listening started by a click at the button's place, an espeak-ng phrase
#      played into the null sink "calls" is dropped while Ctrl+Space is held
#      (xdotool), and otherwise reaches the stand-in as a WAV, the hint stream
#      following; Wine has no loopback capture, so the phrase comes through the
#      capture endpoint Wine makes of the sink's monitor, PulseAudio's default
#      source here; the hint holds emoji, "⛶" and CJK text and is drawn
#      without a crash;
#   4. "Выход" ends the process with code 0;
#   5. the uninstaller (/S) removes the program and the shortcut and leaves the
#      user's %APPDATA%\Hintwell alone.
#   wine_e2e.sh SETUP_EXE LINUX_STANDIN
set -uo pipefail
setup="$(realpath "$1")"
standin="$2"
# Built beside the installer by the cross build.
probe="$(dirname "$setup")/tests/integration/windows/window_probe.exe"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

fail() {
    echo "wine-e2e: FAILED: $*" >&2
    for f in "$work/hintwell.err" "$work/standin.err"; do
        [[ -f "$f" ]] && { echo "---- ${f##*/}" >&2; grep -v '^$' "$f" | tail -40 >&2; }
    done
    import -window root "$artifacts/wine-e2e-failure.png" 2>/dev/null
    exit 1
}
step() { echo "wine-e2e: $*" >&2; }
# Waits up to $1 seconds for the command to succeed.
eventually() {
    local limit="$1"; shift
    local end=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}

[[ -n "${DISPLAY:-}" && -n "${PULSE_SERVER:-}" ]] || fail "run inside scripts/test-env.sh"
artifacts="$(dirname "$setup")/artifacts"
mkdir -p "$artifacts"
work="$(mktemp -d "${TMPDIR:-/tmp}/hintwell-wine-e2e.XXXXXX")"
program_pid=""
standin_pid=""
cleanup() {
    [[ -n "$program_pid" ]] && kill "$program_pid" 2>/dev/null
    [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null
    "$wineserver" -k >/dev/null 2>&1
    "$wineserver" -w >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine shows every font of this machine to Windows programs, the colour
# bitmap font Noto Color Emoji among them, which Qt's GDI engine once
# crashed on.
[[ "$(fc-list : family)" == *"Color Emoji"* ]] || fail "no colour emoji font on this machine (scripts/setup.sh)"
[[ -f "$probe" ]] || fail "no $probe"

step "preparing a Wine prefix"
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w
# One server for the whole run (a persistent one: never wait for it to end).
"$wineserver" -p
"$wine" cmd.exe /c exit >/dev/null 2>&1 </dev/null
user_dir="$(ls -d "$WINEPREFIX"/drive_c/users/* | grep -v '/Public$' | head -n1)"
install_dir="$user_dir/AppData/Local/Programs/Hintwell"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Hintwell.lnk"
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Hintwell'

# ---- 1. install ----------------------------------------------------------------
step "installing silently"
"$wine" "$setup" /S >/dev/null 2>&1 || fail "the installer failed"
for f in hintwell.exe Qt6Core.dll platforms/qwindows.dll uninstall.exe; do
    [[ -f "$install_dir/$f" ]] || fail "not installed: $install_dir/$f"
done
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut"
"$wine" reg query "$uninst_key" /v UninstallString 2>/dev/null | grep -q 'uninstall.exe' ||
    fail "no Apps & features entry"

# ---- 2. start ------------------------------------------------------------------
token=e2e-wine-token
# What a language model often answers: emoji, symbols and CJK text.
hint='- Скажите: «Готов начать 🚀» ✅ ⛶ 你好，世界 😀'
"$standin" --token "$token" --drip-ms 5 --hint "$hint" >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
eventually 10 test -s "$work/standin.out" || fail "the stand-in did not start"
base="$(head -n1 "$work/standin.out")"
pactl set-default-source calls.monitor || fail "no monitor source"

step "starting the installed hintwell.exe"
started=$SECONDS
HINTWELL_API_BASE="$base" HINTWELL_BEARER_TOKEN="$token" \
    "$wine" "$install_dir/hintwell.exe" >"$work/hintwell.out" 2>"$work/hintwell.err" &
program_pid=$!
main_window() { xdotool search --name '^Hintwell$' 2>/dev/null | head -n1; }
window=""
find_window() {
    window="$(main_window)"
    [[ -n "$window" ]] && xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'
}
eventually 60 find_window || fail "the window was never mapped"
step "window mapped after $((SECONDS - started)) s"
geometry="$(xdotool getwindowgeometry "$window")"
grep -q 'Position: 40,80' <<<"$geometry" && grep -q 'Geometry: 500x560' <<<"$geometry" ||
    fail "start geometry: $geometry"
# Frameless: the Motif hints ask for no decorations.
xprop -id "$window" _MOTIF_WM_HINTS | grep -Eq '= 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0,' ||
    fail "decorated: $(xprop -id "$window" _MOTIF_WM_HINTS)"
# The tray host holds an icon of Wine's system tray.
tray_icon() { xwininfo -root -tree | sed -n '/"panel": ("panel" "trayer")/,/"trayer": ("trayer"/p' | grep -q 'explorer.exe'; }
eventually 20 tray_icon || fail "no tray icon docked"
grep -q 'Трей недоступен' "$work/hintwell.err" && fail "the program found no tray"
# Refused on the layered window, the window is drawn opaque and the setting
# applied again; what the program says then is what Windows (Wine) did.
eventually 20 grep -Eq '\[WARNING\] overlay: SetWindowDisplayAffinity failed hwnd=[0-9]+ enabled=True affinity=0x(01|11) layered' \
    "$work/hintwell.err" || fail "no display-affinity line for the layered window"
eventually 20 grep -q 'overlay: capture exclusion: drawing the window opaque' "$work/hintwell.err" ||
    fail "the window was not redrawn opaque"
eventually 20 grep -q 'overlay: Скрытие от показа экрана: ' "$work/hintwell.err" ||
    fail "the program did not say whether it hides from screen share"
eventually 20 find_window || fail "the redrawn window is not mapped"
seen="$("$wine" "$probe" 2>/dev/null | tr -d '\r')"
step "probe: $seen"
grep -q 'layered=0' <<<"$seen" || fail "the window is still layered: $seen"
said="$(grep -o 'overlay: Скрытие от показа экрана: .*' "$work/hintwell.err" | tail -n1)"
# Wine tells Windows 7 by default: WDA_MONITOR is what is asked there.
if grep -q 'affinity=0x11' <<<"$seen"; then
    grep -q 'экрана: вкл$' <<<"$said" || fail "Windows kept the exclusion, the program said: $said"
elif grep -q 'affinity=0x01' <<<"$seen"; then
    grep -q 'экрана: чёрный прямоугольник' <<<"$said" ||
        fail "Windows kept WDA_MONITOR, the program said: $said"
else
    grep -q 'экрана: не удалось — ' <<<"$said" || fail "Windows did not keep it, the program said: $said"
fi
for request in "GET /api/auth/me 200" "GET /api/hintwell/models 200" "GET /api/hintwell/settings 200"; do
    eventually 20 grep -q "^$request" "$work/standin.err" || fail "no '$request' at the stand-in"
done
grep -q ' 401$' "$work/standin.err" && fail "a request without the token"

# ---- 3. listen -----------------------------------------------------------------
espeak-ng -v ru -s 150 -w "$work/phrase.wav" "Расскажите о себе" >/dev/null 2>&1 ||
    fail "espeak-ng could not speak the phrase"
uploads() { grep -c '^upload ' "$work/standin.err"; }
# The button row stays in view above the hints, at a fixed place for the
# window's start geometry and Wine's fonts.
step "pressing Слушать"
xdotool mousemove 110 341 click 1
sleep 2

step "speaking while Ctrl+Space is held"
xdotool keydown ctrl+space
sleep 0.5
paplay -d calls "$work/phrase.wav" || fail "paplay failed"
sleep 2.5
xdotool keyup ctrl+space
sleep 0.5
[[ "$(uploads)" == 0 ]] || fail "a phrase went out while muted"

step "speaking"
paplay -d calls "$work/phrase.wav" || fail "paplay failed"
eventually 20 grep -Eq '^upload [^:]+\.wav: PCM 1 ch 16 bit' "$work/standin.err" ||
    fail "no WAV reached the stand-in"
eventually 20 grep -q '^POST /api/hintwell/transcribe 200' "$work/standin.err" ||
    fail "the transcription was refused"
eventually 20 grep -q '^POST /api/hintwell/stream 200' "$work/standin.err" ||
    fail "no stream request after the transcription"
# The hint with emoji, "⛶" and CJK text is drawn, and the program lives on.
sleep 3
kill -0 "$program_pid" 2>/dev/null || fail "the program ended while drawing the hint"
find_window || fail "the window went away while drawing the hint"
import -window root "$artifacts/wine-window.png" 2>/dev/null

# ---- 4. Выход ------------------------------------------------------------------
step "pressing Выход"
xdotool mousemove 469 341 click 1
exited() { ! kill -0 "$program_pid" 2>/dev/null; }
eventually 15 exited || fail "still running after Выход"
wait "$program_pid"
code=$?
program_pid=""
[[ $code == 0 ]] || fail "exit code $code after Выход"

# ---- 5. uninstall --------------------------------------------------------------
appdata="$user_dir/AppData/Roaming/Hintwell"
mkdir -p "$appdata"
echo '{}' >"$appdata/prefs.json.keep"
step "uninstalling silently"
"$wine" "$install_dir/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstaller failed"
# The uninstaller runs on from a copy of itself in the temporary folder.
gone() { [[ ! -e "$install_dir" && ! -e "$shortcut" ]]; }
eventually 30 gone || fail "left behind: $(find "$install_dir" "$shortcut" 2>/dev/null | head -5)"
"$wine" reg query "$uninst_key" >/dev/null 2>&1 && fail "the Apps & features entry stayed"
[[ -f "$appdata/prefs.json.keep" ]] || fail "the user's settings folder went too"
step "passed"
