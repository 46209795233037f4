#!/usr/bin/env bash
# The Debian package as a user gets it: unpacked into a scratch root, its
# desktop entry and metainfo validated, every file it promises present, and
# the unpacked program started on the test display until its window maps.
# Runs inside scripts/test-env.sh (display, throwaway HOME).
#   tests/package/deb_test.sh build/release/hintwell_<version>_amd64.deb
set -euo pipefail
deb="$1"
root="$(mktemp -d "${TMPDIR:-/tmp}/hintwell-deb.XXXXXX")"
pid=""
cleanup() {
    if [[ -n "$pid" ]]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$root"
}
trap cleanup EXIT
fail() {
    echo "deb_test: $*" >&2
    exit 1
}

dpkg-deb -x "$deb" "$root"

for file in usr/bin/hintwell \
    usr/share/applications/hintwell.desktop \
    usr/share/metainfo/io.hintwell.Hintwell.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/hintwell.svg \
    usr/share/icons/hicolor/256x256/apps/hintwell.png \
    usr/share/hintwell/assets/hintwell.ico \
    usr/share/doc/hintwell/copyright; do
    [[ -e "$root/$file" ]] || fail "missing /$file"
done
[[ -x "$root/usr/bin/hintwell" ]] || fail "/usr/bin/hintwell is not executable"
[[ "$(file -b --mime-type "$root/usr/share/icons/hicolor/256x256/apps/hintwell.png")" == image/png ]] ||
    fail "the 256x256 icon is not a PNG"
python3 - "$root/usr/share/icons/hicolor/256x256/apps/hintwell.png" <<'PY' || fail "the 256x256 icon is not 256 x 256"
import struct, sys
head = open(sys.argv[1], "rb").read(24)
sys.exit(0 if struct.unpack(">II", head[16:24]) == (256, 256) else 1)
PY

# A Russian name and comment; the validators' own verdict.
grep -q '^Name\[ru\]=' "$root/usr/share/applications/hintwell.desktop" || fail "no Russian name"
grep -q '^Comment\[ru\]=' "$root/usr/share/applications/hintwell.desktop" || fail "no Russian comment"
desktop-file-validate "$root/usr/share/applications/hintwell.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/io.hintwell.Hintwell.metainfo.xml"

# Dependencies: the package of every library the program names is a
# dependency, whether it links it (shlibdeps) or loads it when first needed.
# libcurl.so.4 is only the fallback where there is no libcurl-gnutls.so.4.
# The package brings no library of its own.
depends="$(dpkg-deb -f "$deb" Depends)"
[[ -z "$(find "$root/usr/lib" -name '*.so*' 2>/dev/null)" ]] || fail "the package ships a library"
[[ "$depends" =~ (^|[ ,])libcurl3-gnutls([ ,]|$) ]] || fail "Depends lacks libcurl3-gnutls: $depends"
[[ "$depends" =~ (^|[ ,])ca-certificates([ ,]|$) ]] || fail "Depends lacks ca-certificates: $depends"
named_libraries() {
    strings -n 6 "$root/usr/bin/hintwell" | grep -E '^lib[A-Za-z0-9_+.-]*\.so(\.[0-9]+)+$' |
        grep -vx 'libcurl\.so\.4'
}
while read -r soname; do
    owner="$(dpkg -S "*/x86_64-linux-gnu/$soname" 2>/dev/null | head -1 | cut -d: -f1)"
    [[ -n "$owner" ]] || fail "no installed package holds $soname"
    [[ "$depends" =~ (^|[ ,])"$owner"([ ,]|$) ]] || fail "Depends lacks $owner ($soname): $depends"
done < <(named_libraries | sort -u)
# Qt's own dialogs in Russian: its translations are a package of their own.
[[ "$depends" =~ (^|[ ,])qt6-translations-l10n([ ,]|$) ]] ||
    fail "Depends lacks qt6-translations-l10n: $depends"

# The unpacked program starts and maps its window (no service needed for
# that). With a token it calls the service (nobody answers on port 9) through
# the system's libcurl on GnuTLS.
[[ -n "${DISPLAY:-}" ]] || fail "no display (run inside scripts/test-env.sh)"
HINTWELL_API_BASE="http://127.0.0.1:9" HINTWELL_BEARER_TOKEN="deb-test-token" \
    "$root/usr/bin/hintwell" >"$root/out.log" 2>&1 &
pid=$!
uses_system_curl() { grep -q '/libcurl-gnutls\.so\.4' "/proc/$pid/maps" 2>/dev/null; }
for _ in $(seq 300); do
    if xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; then
        echo "deb_test: the unpacked program's window mapped" >&2
        if grep -q "icon assets/hintwell.ico not found" "$root/out.log"; then
            fail "the installed program did not find its icon"
        fi
        for _ in $(seq 100); do
            uses_system_curl && break
            sleep 0.1
        done
        uses_system_curl || fail "the program did not load the system's libcurl-gnutls"
        grep -q '/libgnutls\.so' "/proc/$pid/maps" || fail "libcurl runs on another TLS library"
        ! grep -qiE 'mbedtls|hintwell-curl' "/proc/$pid/maps" || fail "a TLS library of its own was loaded"
        echo "deb_test: the unpacked program called the service through the system's libcurl" >&2
        exit 0
    fi
    kill -0 "$pid" 2>/dev/null || { cat "$root/out.log" >&2; fail "the program ended early"; }
    sleep 0.1
done
cat "$root/out.log" >&2
fail "no window mapped within 30 s"
