#!/usr/bin/env bash
# Makes what a Windows user downloads from the windows-cross build:
#   build/windows-cross/Hintwell-<version>-win64.zip    the program folder
#   build/windows-cross/Hintwell-<version>-setup.exe    a per-user installer (NSIS)
# The folder holds hintwell.exe, its icon, a README, Qt's Russian texts, and
# only the DLLs it loads: those its imports name, followed through the
# imports of each DLL (objdump -p), plus the Qt plugins it loads at run time
# (the windows platform, the Windows style, the .ico reader) and their own
# imports. A DLL is either one of the libraries built here, shipped, or one
# that every Windows has (packaging/windows/system-dlls.txt); anything else
# stops the script.
# With HINTWELL_SIGN_PKCS12 (and HINTWELL_SIGN_PASSWORD, and optionally
# HINTWELL_SIGN_TIMESTAMP_URL) the exe, every DLL, the installer and its
# uninstaller are signed (scripts/lib/sign-windows.sh). HINTWELL_SYSTEM_DLLS
# names another list of system DLLs (the packaging test's).
#   scripts/package-windows.sh            build what is missing, then package
#   scripts/package-windows.sh --no-build package the current build as it is
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build_dir=build/windows-cross
triplet=x86_64-w64-mingw32
log() { echo "package-windows: $*" >&2; }

build=1
[[ "${1:-}" == --no-build ]] && build=0

if [[ $build == 1 ]]; then
    scripts/setup.sh
    scripts/install-packages.sh scripts/packages/extra/windows.txt
    scripts/windows-deps.sh portaudio19 curl cpp-httplib qt6-base
    cmake --preset windows-cross >/dev/null
    cmake --build --preset windows-cross --target hintwell -- -j"$(nproc)"
fi

exe="$build_dir/app/hintwell.exe"
[[ -f "$exe" ]] || { log "$exe is missing (run without --no-build)"; exit 1; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
[[ -n "$version" ]] || { log "no project version in $build_dir/CMakeCache.txt"; exit 1; }

qt="$(scripts/windows-deps.sh --prefix qt6-base)"
# Where the program's own DLLs come from: the libraries of windows-deps.sh
# and the compiler's runtime.
search=("$qt/bin")
for name in portaudio19 curl; do
    search+=("$(scripts/windows-deps.sh --prefix "$name")/bin")
done
for dll in libstdc++-6.dll libwinpthread-1.dll; do
    found="$("$triplet-g++-posix" -print-file-name="$dll")"
    search+=("$(cd "$(dirname "$found")" && pwd)")
done
# What Windows itself provides: only the DLLs listed, never whatever Wine has.
declare -A system_dlls=()
while read -r name; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    system_dlls[${name,,}]=1
done <"${HINTWELL_SYSTEM_DLLS:-packaging/windows/system-dlls.txt}"
translations="${HINTWELL_QT_TRANSLATIONS:-/usr/share/qt6/translations/qtbase_ru.qm}"
[[ -f "$translations" ]] || { log "$translations is missing (package qt6-translations-l10n)"; exit 1; }
signing=0
if [[ -n "${HINTWELL_SIGN_PKCS12:-}" ]]; then
    signing=1
    command -v osslsigncode >/dev/null || { log "osslsigncode is missing"; exit 1; }
fi

stage="$build_dir/package/Hintwell"
rm -rf "$build_dir/package"
mkdir -p "$stage/platforms" "$stage/styles" "$stage/imageformats" "$stage/translations"
cp "$exe" "$stage/"
cp "$translations" "$stage/translations/"
cp -r assets "$stage/"
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
cp "$qt/plugins/imageformats/qico.dll" "$stage/imageformats/"

# Follows the imports of each file given, copying every DLL that is not part
# of Windows into the folder's top level, once.
declare -A seen=()
imports_of() {
    "$triplet-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'
}
resolve() {
    local file="$1" dll lower dir path
    while read -r dll; do
        lower="${dll,,}"
        [[ -n "${seen[$lower]:-}" ]] && continue
        seen[$lower]=1
        path=""
        for dir in "${search[@]}"; do
            if [[ -f "$dir/$dll" ]]; then
                path="$dir/$dll"
                break
            fi
        done
        if [[ -n "$path" ]]; then
            cp "$path" "$stage/$dll"
            resolve "$path"
        elif [[ -n "${system_dlls[$lower]:-}" ]]; then
            continue
        else
            log "$file imports $dll: neither a library built here nor one every Windows has" \
                "(packaging/windows/system-dlls.txt)"
            exit 1
        fi
    done < <(imports_of "$file")
}
for file in "$stage/hintwell.exe" "$stage"/platforms/*.dll "$stage"/styles/*.dll "$stage"/imageformats/*.dll; do
    resolve "$file"
done
"$triplet-strip" --strip-debug "$stage/hintwell.exe" "$stage"/*.dll "$stage"/*/*.dll
if [[ $signing == 1 ]]; then
    scripts/lib/sign-windows.sh "$stage/hintwell.exe" "$stage"/*.dll "$stage"/*/*.dll
    log "signed hintwell.exe and $(ls "$stage"/*.dll "$stage"/*/*.dll | wc -l) DLLs"
fi

cp packaging/windows/README.txt "$stage/README.txt"
# Notepad and the like read CRLF.
sed -i 's/$/\r/' "$stage/README.txt"

zip_file="$build_dir/Hintwell-$version-win64.zip"
rm -f "$zip_file"
(cd "$build_dir/package" && zip -qr -9 "$root/$zip_file" Hintwell)
log "$zip_file: $(du -h "$zip_file" | cut -f1)"

setup="$build_dir/Hintwell-$version-setup.exe"
rm -f "$setup"
sign_define=()
[[ $signing == 1 ]] && sign_define=(-DSIGN="$root/scripts/lib/sign-windows.sh")
makensis -V2 -INPUTCHARSET UTF8 \
    -DVERSION="$version" -DSTAGE="$root/$stage" -DOUTFILE="$root/$setup" \
    -DICON="$root/assets/hintwell.ico" "${sign_define[@]}" packaging/windows/hintwell.nsi
log "$setup: $(du -h "$setup" | cut -f1)"
