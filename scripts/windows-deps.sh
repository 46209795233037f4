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
declare -A recipe=([portaudio19]=2 [curl]=1 [qt6-base]=1 [cpp-httplib]=1)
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

# --- sources ------------------------------------------------------------------

apt_private() {
    local dir="$cache/apt"
    mkdir -p "$dir/lists/partial" "$dir/archives/partial"
    if [[ ! -f "$dir/sources.list" ]]; then
        # One deb-src line per suite of the machine's own deb822 sources (the
        # archive, its updates and the security archive), with their keyrings.
        if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
            awk '
                function flush() {
                    if (uris != "" && suites != "") {
                        n = split(suites, s, " ")
                        split(uris, u, " ")
                        for (i = 1; i <= n; i++)
                            printf "deb-src [signed-by=%s] %s %s %s\n", key, u[1], s[i], comps
                    }
                    uris = suites = key = ""; comps = "main"
                }
                BEGIN { comps = "main" }
                /^[[:space:]]*$/ { flush(); next }
                /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
                /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
                /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
                /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); key = $0 }
                END { flush() }
            ' /etc/apt/sources.list.d/debian.sources >"$dir/sources.list.new"
        fi
        if [[ ! -s "$dir/sources.list.new" ]]; then
            echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
                "http://deb.debian.org/debian bookworm main" >"$dir/sources.list.new"
        fi
        mv "$dir/sources.list.new" "$dir/sources.list"
    fi
    echo "-o Dir::Etc::SourceList=$dir/sources.list -o Dir::Etc::SourceParts=/dev/null \
-o Dir::State::Lists=$dir/lists -o Dir::Cache=$dir -o Dir::Cache::archives=$dir/archives \
-o Debug::NoLocking=1 -o APT::Sandbox::User=root"
}

# Downloads NAME at VERSION into $cache/src/NAME_VERSION and prints that folder.
fetch_source() {
    local name="$1" version="$2" dir="$cache/src/$1_${2//[:~]/_}" opts
    if [[ ! -f "$dir/.complete" ]]; then
        opts="$(apt_private)"
        log "downloading the source of $name $version"
        # shellcheck disable=SC2086
        apt-get $opts -qq update
        rm -rf "$dir" && mkdir -p "$dir"
        # shellcheck disable=SC2086
        (cd "$dir" && apt-get $opts -qq source --download-only "$name=$version" >/dev/null)
        touch "$dir/.complete"
    fi
    echo "$dir"
}

# Unpacks the upstream tarball of a downloaded source into a fresh folder and
# prints it. Debian's patches are for Debian's own builds and stay out.
unpack_orig() {
    local src="$1" into="$2" tarball
    tarball="$(ls "$src"/*.orig.tar.* 2>/dev/null | head -n1)"
    if [[ -z "$tarball" ]]; then
        log "no upstream tarball in $src"
        return 1
    fi
    rm -rf "$into" && mkdir -p "$into"
    tar -xf "$tarball" -C "$into" --strip-components=1
    echo "$into"
}

# --- builds -------------------------------------------------------------------

build_portaudio19() {
    local prefix="$1" work="$2" src
    local version download
    version="$(source_version portaudio19)"
    download="$(fetch_source portaudio19 "$version")"
    src="$(unpack_orig "$download" "$work/src")"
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
        ./configure --host=$triplet --prefix="$prefix" --with-winapi=wasapi,wmme \
            --enable-shared --disable-static \
            CC=$triplet-gcc-posix CFLAGS=-O2 \
            lt_cv_deplibs_check_method=pass_all >"$work/configure.log" 2>&1 ||
            { tail -n 40 "$work/configure.log" >&2; exit 1; }
        sed -i 's#-I$(top_srcdir)/src/hostapi/wasapi/mingw-include##' Makefile
        make -j"$jobs" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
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
    cmake -S "$src" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF \
        -DCURL_USE_WOLFSSL=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF \
        -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
        -DCURL_DISABLE_LDAP=ON -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none \
        >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
    cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 ||
        { tail -n 40 "$work/build.log" >&2; exit 1; }
    cmake --install "$work/build" >>"$work/build.log" 2>&1
}

build_qt6_base() {
    local prefix="$1" work="$2" src
    local version download
    version="$(source_version qt6-base)"
    download="$(fetch_source qt6-base "$version")"
    src="$(unpack_orig "$download" "$work/src")"
    # Without Direct2D, Qt 6.4's Gui leaves out the DirectWrite font database
    # that the windows plugin still creates; the plugin then uses the GDI one.
    sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
        "$src/src/plugins/platforms/windows/qwindowsintegration.cpp"
    [[ "$(grep -c 'QT_CONFIG(direct2d)' "$src/src/plugins/platforms/windows/qwindowsintegration.cpp")" == 2 ]] ||
        { log "qt6-base: the DirectWrite switch of the windows plugin was not found"; exit 1; }
    # Debian's tarball leaves out src/3rdparty/wintab, which tablet events need
    # on Windows; Hintwell has no use for them.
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
        -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF \
        -DFEATURE_tabletevent=OFF \
        -DFEATURE_png=ON -DFEATURE_ico=ON -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
        -DFEATURE_freetype=ON -DFEATURE_harfbuzz=ON \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
        -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_jpeg=OFF -DFEATURE_system_doubleconversion=OFF \
        -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_zstd=OFF \
        >"$work/configure.log" 2>&1 || { tail -n 60 "$work/configure.log" >&2; exit 1; }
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
    local debian
    debian="$(ls "$download"/*.debian.tar.* 2>/dev/null | head -n1)"
    if [[ -n "$debian" ]]; then
        tar -xf "$debian" -C "$src"
        if [[ -f "$src/debian/patches/series" ]]; then
            while read -r patch; do
                [[ -z "$patch" || "$patch" == \#* ]] && continue
                patch -d "$src" -p1 -s <"$src/debian/patches/$patch"
            done <"$src/debian/patches/series"
        fi
    fi
    [[ -f "$src/httplib.h" ]] || { log "cpp-httplib: no httplib.h in the source"; exit 1; }
    mkdir -p "$prefix/include"
    cp "$src/httplib.h" "$src/LICENSE" "$prefix/include/"
}

# Builds NAME into its cache prefix unless it is already there.
ensure() {
    local name="$1" prefix
    prefix="$(prefix_of "$name")"
    [[ -f "$prefix/.complete" ]] && return 0
    mkdir -p "$cache/mingw64"
    exec 7>"$prefix.lock"
    flock 7
    if [[ -f "$prefix/.complete" ]]; then exec 7>&-; return 0; fi
    local work="$cache/work/$name" start=$SECONDS
    log "building $name ($(source_version "$name")) into $prefix; it is not in the cache"
    [[ "$name" == qt6-base ]] && log "Qt takes about 40 minutes on two cores"
    rm -rf "$prefix" "$work" && mkdir -p "$work"
    "build_${name//-/_}" "$prefix" "$work"
    touch "$prefix/.complete"
    rm -rf "$work"
    log "built $name in $((SECONDS - start)) s"
    exec 7>&-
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
