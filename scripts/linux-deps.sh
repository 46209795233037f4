#!/usr/bin/env bash
# Builds the libcurl that Hintwell ships on Linux from Debian's own source
# packages, once, into a cache outside the repository:
#   libhintwell-curl.so.4  curl (the source of this machine's libcurl, with
#                          the Debian revision's patches) for HTTP and HTTPS
#                          only, on a static mbedTLS 3.6 (the newest of
#                          Debian 13 and its security archive, TLS 1.2).
# Debian's libcurl links LDAP, Kerberos, SSH, RTMP with GnuTLS, IDN and PSL,
# and OpenSSL alone costs a signed-in process about 4 MB of memory; this one
# about 0.4 MB. Its own name keeps it from ever standing in for the system's.
#
#   scripts/linux-deps.sh [curl]          build it unless it is in the cache
#   scripts/linux-deps.sh --prefix curl   print the install prefix of the last build
#   scripts/linux-deps.sh --library curl  print the library file of the last build
#
# The cache key holds both source versions, the compiler's and the recipe
# below; the lists of Debian 13's sources are fetched again once a day.
# The cache is $HINTWELL_CACHE, else ~/.cache/hintwell.
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

cache="${HINTWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hintwell}"
jobs="$(nproc)"

# Bump when the configuration changes: the cache key moves and the library
# is built anew.
recipe=1
tls_release=trixie
library=lib/libhintwell-curl.so.4
current="$cache/linux64/curl.current"

log() { echo "linux-deps: $*" >&2; }

source_version() {
    local v
    v="$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev 2>/dev/null || true)"
    if [[ -z "$v" ]]; then
        log "libcurl4-openssl-dev is not installed; scripts/setup.sh installs it"
        exit 1
    fi
    echo "$v"
}

source "$root/scripts/lib/debian-source.sh"

build_mbedtls() {
    local prefix="$1" work="$2" version="$3" src download
    download="$(fetch_source mbedtls "$version" "$tls_release")"
    src="$(unpack_orig "$download" "$work/mbedtls-src")"
    apply_debian_patches "$download" "$src"
    (
        cd "$src"
        # Threads as Debian builds it. No TLS 1.3: curl 7.88 neither starts
        # PSA crypto nor reads the session tickets that mbedTLS 3.6 wants for it.
        python3 scripts/config.py set MBEDTLS_THREADING_C
        python3 scripts/config.py set MBEDTLS_THREADING_PTHREAD
        python3 scripts/config.py unset MBEDTLS_SSL_PROTO_TLS1_3
    )
    cmake -S "$src" -B "$work/mbedtls-build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$work/mbedtls" \
        -DCMAKE_C_FLAGS="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2" \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
        -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
        >"$work/mbedtls-configure.log" 2>&1 ||
        { tail -n 40 "$work/mbedtls-configure.log" >&2; exit 1; }
    cmake --build "$work/mbedtls-build" -j"$jobs" >"$work/mbedtls-build.log" 2>&1 ||
        { tail -n 40 "$work/mbedtls-build.log" >&2; exit 1; }
    cmake --install "$work/mbedtls-build" >>"$work/mbedtls-build.log" 2>&1
    cp "$src/LICENSE" "$prefix/LICENSE.mbedtls"
}

build_curl() {
    local prefix="$1" work="$2" src download tls="$work/mbedtls"
    mkdir -p "$prefix"
    build_mbedtls "$prefix" "$work" "$tls_version"
    download="$(fetch_source curl "$(source_version)")"
    src="$(unpack_orig "$download" "$work/src")"
    apply_debian_patches "$download" "$src"
    patch -d "$src" -p1 -s <"$root/scripts/patches/curl-mbedtls-setup-after-rng.patch"
    # Only the bundle of ca-certificates: a CA folder would be parsed whole
    # at every handshake.
    cmake -S "$src" -B "$work/build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_C_FLAGS="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2" \
        -DCMAKE_SHARED_LINKER_FLAGS="-Wl,--exclude-libs,ALL -Wl,-z,relro -Wl,-z,now" \
        -DBUILD_SHARED_LIBS=ON -DLIBCURL_OUTPUT_NAME=libhintwell-curl \
        -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_WOLFSSL=OFF \
        -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF \
        -DMBEDTLS_INCLUDE_DIRS="$tls/include" -DMBEDTLS_LIBRARY="$tls/lib/libmbedtls.a" \
        -DMBEDX509_LIBRARY="$tls/lib/libmbedx509.a" -DMBEDCRYPTO_LIBRARY="$tls/lib/libmbedcrypto.a" \
        -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
        -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DHTTP_ONLY=ON \
        -DENABLE_THREADED_RESOLVER=ON -DENABLE_MANUAL=OFF \
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=none \
        >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
    cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 ||
        { tail -n 40 "$work/build.log" >&2; exit 1; }
    cmake --install "$work/build" >>"$work/build.log" 2>&1
    strip --strip-unneeded "$(readlink -f "$prefix/$library")"
    cp "$src/COPYING" "$prefix/COPYING.curl"
    if objdump -p "$prefix/$library" | grep -q 'NEEDED.*lib\(ssl\|crypto\|mbed\)'; then
        log "curl: the library links a TLS library instead of its own mbedTLS"
        exit 1
    fi
}

last_prefix() {
    [[ -f "$current" ]] || { log "curl is not built yet (scripts/linux-deps.sh curl)"; exit 1; }
    cat "$current"
}

case "${1:-}" in
    --prefix) last_prefix; exit 0 ;;
    --library) echo "$(last_prefix)/$library"; exit 0 ;;
esac
for name in "$@"; do
    [[ "$name" == curl ]] || { log "unknown library $name"; exit 2; }
done

version="$(source_version)"
if ! tls_version="$(newest_source_version mbedtls "$tls_release")"; then
    # Offline with no package lists yet: the last build serves.
    if [[ -f "$current" && -f "$(cat "$current")/.complete" ]]; then
        log "keeping the last build, $(cat "$current")"
        exit 0
    fi
    exit 1
fi
prefix_of() {
    echo "$cache/linux64/$1-${version//[:~]/_}-mbedtls-${tls_version//[:~]/_}-gcc$(gcc -dumpfullversion)-r$recipe"
}
ensure curl
echo "$(prefix_of curl)" >"$current.new" && mv "$current.new" "$current"
