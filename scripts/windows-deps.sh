#!/usr/bin/env bash
# Builds the Windows (MinGW-w64, x86-64) libraries that Hintwell links from
# Debian's own source packages, each once, into a cache outside the
# repository keyed by the source version and the recipe below:
#   portaudio19  PortAudio with its WASAPI and WMME host APIs
#   curl         libcurl with Schannel TLS and no other TLS library
#   qt6-base     Qt Core, Gui, Widgets, Test; the windows and offscreen
#                platform plugins (the same version as the host's Qt, whose
#                moc, rcc and uic it uses)
#   cpp-httplib  the single-header cpp-httplib (Debian's package ships it split
#                and compiled for Linux) for the stand-in inside the Windows tests
#
#   scripts/windows-deps.sh [portaudio19|curl|qt6-base|cpp-httplib]...   build what is missing
#   scripts/windows-deps.sh --prefix NAME                    print NAME's install prefix
#
# The cache is $HINTWELL_CACHE, else ~/.cache/hintwell. The sources come
# through a private apt configuration with one deb-src line; the machine's own
# sources lists are left as they are.
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

cache="${HINTWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hintwell}"
triplet=x86_64-w64-mingw32
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
jobs="$(nproc)"

# Bump a recipe's number when its configuration changes: the cache key moves
# and the library is built anew.
declare -A recipe=([portaudio19]=3 [curl]=2 [qt6-base]=2 [cpp-httplib]=1)
declare -A build_note=([qt6-base]="Qt takes about 15 to 40 minutes on two cores")
# The host package whose source version each build follows.
declare -A host_package=([portaudio19]=portaudio19-dev [curl]=libcurl4-openssl-dev
                         [qt6-base]=qt6-base-dev [cpp-httplib]=libcpp-httplib-dev)

log() { echo "windows-deps: $*" >&2; }

source_version() {
    local v
    v="$(dpkg-query -W -f='${source:Version}' "${host_package[$1]}" 2>/dev/null || true)"
    if [[ -z "$v" ]]; then
        log "${host_package[$1]} is not installed; scripts/setup.sh installs it"
        exit 1
    fi
    echo "$v"
}

compiler_version() {
    "$triplet-g++-posix" -dumpfullversion 2>/dev/null || echo unknown
}

prefix_of() {
    local v
    v="$(source_version "$1")"
    echo "$cache/mingw64/$1-${v//[:~]/_}-gcc$(compiler_version)-r${recipe[$1]}"
}

source "$root/scripts/lib/common.sh"
source "$root/scripts/lib/debian-source.sh"

# --- builds -------------------------------------------------------------------

build_portaudio19() {
    local prefix="$1" work="$2" src
    local version download
    version="$(source_version portaudio19)"
    download="$(fetch_source portaudio19 "$version")"
    src="$(unpack_orig "$download" "$work/src")"
    apply_debian_patches "$download" "$src"
    (
        cd "$src"
        # PortAudio 19.6 reads the real WASAPI headers only under MSVC and
        # otherwise brings stubs of its own that today's MinGW-w64 headers
        # contradict; the MinGW-w64 headers have everything it needs (19.7
        # made the same change upstream).
        sed -i -e 's/^#if defined(_MSC_VER) && (_MSC_VER >= 1400)$/#if (defined(_MSC_VER) \&\& (_MSC_VER >= 1400)) || defined(__MINGW64_VERSION_MAJOR)/' \
            -e 's/#include <Avrt.h>/#include <avrt.h>/' \
            -e 's/#include <Audioclient.h>/#include <audioclient.h>/' \
            -e 's/#include <functiondiscoverykeys.h>/#include <functiondiscoverykeys_devpkey.h>/' \
            src/hostapi/wasapi/pa_win_wasapi.c
        grep -q '__MINGW64_VERSION_MAJOR' src/hostapi/wasapi/pa_win_wasapi.c ||
            { log "portaudio19: the WASAPI header switch was not found"; exit 1; }
        # The WASAPI and WMME host APIs only: DirectSound and WDM-KS are not
        # used. The old libtool in the tarball cannot check MinGW import
        # libraries and would quietly build a static archive named .dll.
        hw_logged "$work/configure.log" 40 \
            ./configure --host=$triplet --prefix="$prefix" --with-winapi=wasapi,wmme \
            --enable-shared --disable-static \
            CC=$triplet-gcc-posix CFLAGS=-O2 \
            lt_cv_deplibs_check_method=pass_all || exit 1
        sed -i 's#-I$(top_srcdir)/src/hostapi/wasapi/mingw-include##' Makefile
        hw_logged "$work/make.log" 40 make -j"$jobs" || exit 1
        make install >>"$work/make.log" 2>&1
        cp include/pa_win_wasapi.h include/pa_win_wmme.h include/pa_win_waveformat.h \
            "$prefix/include/"
        $triplet-strip --strip-unneeded "$prefix/bin/libportaudio-2.dll"
    )
}

build_curl() {
    local prefix="$1" work="$2" src
    local version download
    version="$(source_version curl)"
    download="$(fetch_source curl "$version")"
    src="$(unpack_orig "$download" "$work/src")"
    apply_debian_patches "$download" "$src"
    hw_logged "$work/configure.log" 40 \
        cmake -S "$src" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF \
        -DCURL_USE_WOLFSSL=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF \
        -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
        -DCURL_DISABLE_LDAP=ON -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none ||
        exit 1
    hw_logged "$work/build.log" 40 cmake --build "$work/build" -j"$jobs" || exit 1
    cmake --install "$work/build" >>"$work/build.log" 2>&1
}

build_qt6_base() {
    local prefix="$1" work="$2" src
    local version download
    version="$(source_version qt6-base)"
    download="$(fetch_source qt6-base "$version")"
    src="$(unpack_orig "$download" "$work/src")"
    # Debian's series carries the CVE fixes (text layout, image reading); its
    # cross.patch only serves Debian's own cross builds of the Android tools.
    apply_debian_patches "$download" "$src" cross.patch
    # Qt 6.4's GDI engine reads outline metrics that a bitmap colour font
    # (Noto Color Emoji) does not have, and crashes on the empty answer.
    patch -d "$src" -p1 -s --no-backup-if-mismatch \
        <"$root/scripts/patches/qt6-base-gdi-outline-metrics.patch" ||
        { log "qt6-base: the outline metrics patch does not apply"; exit 1; }
    # Direct2D here only gates Gui's DirectWrite font engine and database:
    # colour emoji and symbols drawn as Windows draws them. Direct2D 1.1 would
    # add a platform plugin that Hintwell does not use.
    # Debian's tarball leaves out src/3rdparty/wintab, which tablet events need
    # on Windows; Hintwell has no use for them.
    hw_logged "$work/configure.log" 60 \
        cmake -S "$src" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_pkg_config=OFF \
        -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_testlib=ON \
        -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
        -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF \
        -DFEATURE_direct2d=ON -DFEATURE_direct2d1_1=OFF \
        -DFEATURE_tabletevent=OFF \
        -DFEATURE_png=ON -DFEATURE_ico=ON -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
        -DFEATURE_freetype=ON -DFEATURE_harfbuzz=ON \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
        -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_jpeg=OFF -DFEATURE_system_doubleconversion=OFF \
        -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_zstd=OFF || exit 1
    cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 ||
        { grep -m5 -B2 -A10 'error' "$work/build.log" >&2 || tail -n 60 "$work/build.log" >&2; exit 1; }
    cmake --install "$work/build" >>"$work/build.log" 2>&1
}

build_cpp_httplib() {
    local prefix="$1" work="$2" src
    local version download
    version="$(source_version cpp-httplib)"
    download="$(fetch_source cpp-httplib "$version")"
    src="$(unpack_orig "$download" "$work/src")"
    # Debian's own fixes to the header (security updates) apply here too.
    apply_debian_patches "$download" "$src"
    [[ -f "$src/httplib.h" ]] || { log "cpp-httplib: no httplib.h in the source"; exit 1; }
    mkdir -p "$prefix/include"
    cp "$src/httplib.h" "$src/LICENSE" "$prefix/include/"
}

if [[ "${1:-}" == --prefix ]]; then
    prefix_of "$2"
    exit 0
fi

names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=(portaudio19 curl cpp-httplib qt6-base)
for name in "${names[@]}"; do
    [[ -n "${recipe[$name]:-}" ]] || { log "unknown library $name"; exit 2; }
    ensure "$name"
done
