#!/usr/bin/env bash
# The Windows program as a user gets it, under Wine on the test display of
# scripts/test-env.sh (Xvfb with a tray host, the private PulseAudio server):
#   1. the installer runs silently (/S) into a fresh prefix, into a folder of
#      the user's choice (/D): the program with its icon and version resource,
#      a Start-menu shortcut, an entry in "Apps & features" with its size,
#      icon, version and publisher;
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
#   5. a second start while it runs brings the first window back and ends with
#      code 0; the log file holds the start line and never the token;
#   6. the installer again (/S) over the running program: the program is asked
#      to quit and ends with code 0, the files are replaced (a stray DLL goes),
#      the chosen folder is kept, one "Apps & features" entry, the settings stay;
#   7. the uninstaller (/S) while the program runs: it is asked to quit, and
#      nothing of Hintwell is left but the user's %APPDATA%\Hintwell.
# With HINTWELL_E2E_SIGN_CA (the CA of tests/package/windows_sign_test.sh) the
# uninstaller the installer wrote must verify against it.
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
# A folder of the user's choice: a later version must find it again.
install_dir="$WINEPREFIX/drive_c/Apps/Hintwell"
default_dir="$user_dir/AppData/Local/Programs/Hintwell"
appdata="$user_dir/AppData/Roaming/Hintwell"
log_file="$user_dir/AppData/Local/Hintwell/logs/hintwell.log"
stage="$(dirname "$setup")/package/Hintwell"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Hintwell.lnk"
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Hintwell'

# ---- 1. install ----------------------------------------------------------------
step "installing silently"
"$wine" "$setup" /S '/D=C:\Apps\Hintwell' >/dev/null 2>&1 || fail "the installer failed"
for f in hintwell.exe Qt6Core.dll platforms/qwindows.dll translations/qtbase_ru.qm uninstall.exe; do
    [[ -f "$install_dir/$f" ]] || fail "not installed: $install_dir/$f"
done
[[ -e "$default_dir" ]] && fail "installed into the default folder despite /D"
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut"
entry() { "$wine" reg query "$uninst_key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v k="$1" '$1 == k { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'; }
[[ "$(entry UninstallString)" == *uninstall.exe* ]] || fail "no Apps & features entry"
version="$(basename "$setup" | sed -n 's/^Hintwell-\(.*\)-setup\.exe$/\1/p')"
[[ "$(entry DisplayVersion)" == "$version" ]] || fail "DisplayVersion: $(entry DisplayVersion)"
[[ "$(entry Publisher)" == Hintwell ]] || fail "Publisher: $(entry Publisher)"
[[ "$(entry DisplayIcon)" == 'C:\Apps\Hintwell\hintwell.exe,0' ]] || fail "DisplayIcon: $(entry DisplayIcon)"
[[ "$(entry InstallLocation)" == 'C:\Apps\Hintwell' ]] || fail "InstallLocation: $(entry InstallLocation)"
size=$(($(entry EstimatedSize)))
kb=$(du -sk "$install_dir" | cut -f1)
((size > kb / 2 && size < kb * 2)) || fail "EstimatedSize $size KB for $kb KB installed"
resources="$(x86_64-w64-mingw32-windres -i "$install_dir/hintwell.exe" -O rc 2>/dev/null)"
grep -q 'RT_GROUP_ICON' <<<"$resources" || fail "hintwell.exe has no icon"
grep -q "VALUE \"ProductVersion\", \"$version\"" <<<"$resources" || fail "hintwell.exe has no version resource"
if [[ -n "${HINTWELL_E2E_SIGN_CA:-}" ]]; then
    osslsigncode verify -CAfile "$HINTWELL_E2E_SIGN_CA" -in "$install_dir/uninstall.exe" >/dev/null 2>&1 ||
        fail "the uninstaller is not signed"
fi

# ---- 2. start ------------------------------------------------------------------
token=e2e-wine-token
# What a language model often answers: emoji, symbols and CJK text.
hint='- Скажите: «Готов начать 🚀» ✅ ⛶ 你好，世界 😀'
"$standin" --token "$token" --drip-ms 5 --hint "$hint" >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
eventually 10 test -s "$work/standin.out" || fail "the stand-in did not start"
base="$(head -n1 "$work/standin.out")"
pactl set-default-source calls.monitor || fail "no monitor source"

main_window() { xdotool search --name '^Hintwell$' 2>/dev/null | head -n1; }
window=""
find_window() {
    window="$(main_window)"
    [[ -n "$window" ]] && xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'
}
window_hidden() { ! xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; }
# Starts the installed program and waits for its window.
start_program() {
    step "starting the installed hintwell.exe"
    local started=$SECONDS
    HINTWELL_API_BASE="$base" HINTWELL_BEARER_TOKEN="$token" \
        "$wine" "$install_dir/hintwell.exe" >"$work/hintwell.out" 2>"$work/hintwell.err" &
    program_pid=$!
    eventually 60 find_window || fail "the window was never mapped"
    step "window mapped after $((SECONDS - started)) s"
}
exited() { ! kill -0 "$program_pid" 2>/dev/null; }
# Waits for the program to end on its own; fails unless its exit code is 0.
expect_exit_0() {
    eventually "$1" exited || fail "still running $1 s after $2"
    local code=0
    wait "$program_pid" || code=$?
    program_pid=""
    [[ $code == 0 ]] || fail "exit code $code after $2"
}
start_program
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
eventually 30 grep -q 'Capture started' "$work/hintwell.err" || fail "listening did not start"

step "speaking while Ctrl+Space is held"
xdotool keydown ctrl+space
sleep 0.5
paplay -d calls "$work/phrase.wav" || fail "paplay failed"
# Let go once the program has cut the phrase and dropped it, however far
# behind a loaded machine captures.
eventually 20 grep -q 'utterance 1: dropped — muted' "$work/hintwell.err" ||
    fail "the muted phrase was not dropped: $(grep 'utterance 1:' "$work/hintwell.err" | tail -2)"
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
expect_exit_0 15 "Выход"

# ---- 5. a second start ---------------------------------------------------------
start_program
step "pressing В фон, then starting a second copy"
# Beside "Выход" in the same row.
xdotool mousemove 350 341 click 1
eventually 10 window_hidden || fail "В фон did not hide the window"
second_started=$SECONDS
HINTWELL_API_BASE="$base" HINTWELL_BEARER_TOKEN="$token" \
    timeout 60 "$wine" "$install_dir/hintwell.exe" >"$work/second.out" 2>"$work/second.err"
code=$?
[[ $code == 0 ]] || fail "the second start ended with $code: $(tail -3 "$work/second.err")"
step "second start ended after $((SECONDS - second_started)) s"
eventually 20 find_window || fail "the second start did not bring the window back"
grep -q 'a second start asked for the window' "$work/hintwell.err" ||
    fail "the running copy heard nothing of the second start"
[[ "$(xdotool search --name '^Hintwell$' 2>/dev/null | wc -l)" == 1 ]] || fail "two Hintwell windows"
[[ -f "$log_file" ]] || fail "no log file at $log_file"
grep -Eq '\[INFO\] root: Hintwell start api_base=' "$log_file" || fail "no start line in the log file"
grep -q "$token" "$log_file" && fail "the token is in the log file"

# ---- 6. install over the running program -----------------------------------
mkdir -p "$appdata"
echo '{"kept": true}' >"$appdata/settings-kept.json"
echo 'junk' >"$install_dir/README.txt"
echo 'stale' >"$install_dir/stale-old.dll"
step "installing again over the running program"
"$wine" "$setup" /S >/dev/null 2>&1 || fail "the installer over the running program failed ($?)"
expect_exit_0 30 "the installer asked it to quit"
cmp -s <(tr -d '\r' <"$install_dir/README.txt") <(tr -d '\r' <"$stage/README.txt") ||
    fail "README.txt was not replaced"
cmp -s "$install_dir/hintwell.exe" "$stage/hintwell.exe" || fail "hintwell.exe was not replaced"
[[ -e "$install_dir/stale-old.dll" ]] && fail "a DLL of the older install stayed"
[[ -e "$default_dir" ]] && fail "the upgrade went to the default folder, not the chosen one"
entries="$("$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null | tr -d '\r' | grep -ci 'hintwell')"
[[ "$entries" == 1 ]] || fail "$entries Apps & features entries"
[[ -f "$appdata/settings-kept.json" ]] || fail "the user's settings went"

# ---- 7. uninstall while running ----------------------------------------------
start_program
step "uninstalling silently while it runs"
"$wine" "$install_dir/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstaller failed"
expect_exit_0 40 "the uninstaller asked it to quit"
# The uninstaller runs on from a copy of itself in the temporary folder.
gone() { [[ ! -e "$install_dir" && ! -e "$shortcut" && ! -e "$user_dir/AppData/Local/Hintwell" ]]; }
eventually 30 gone ||
    fail "left behind: $(find "$install_dir" "$shortcut" "$user_dir/AppData/Local/Hintwell" 2>/dev/null | head -5)"
"$wine" reg query "$uninst_key" >/dev/null 2>&1 && fail "the Apps & features entry stayed"
[[ -f "$appdata/settings-kept.json" ]] || fail "the user's settings folder went too"
left="$(find "$WINEPREFIX/drive_c/Apps" "$user_dir/AppData" -iname '*hintwell*' 2>/dev/null | grep -v "^$appdata")"
[[ -z "$left" ]] || fail "left behind: $left"
step "passed"
