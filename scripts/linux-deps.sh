#!/usr/bin/env bash
# Builds the Linux libraries that Hintwell ships with itself from Debian's own
# source packages, each once, into a cache outside the repository keyed by
# the source version, the TLS library's version and the recipe below:
#   curl   libcurl for HTTP and HTTPS only, on the system's OpenSSL, with the
#          Debian revision's patches. Debian's libcurl also links LDAP,
#          Kerberos, SSH, RTMP (with GnuTLS), IDN and PSL: about 4 MB more in
#          every signed-in process, for protocols Hintwell never speaks. It is
#          named libhintwell-curl.so.4 so that it never stands in for the
#          system's libcurl.
#
#   scripts/linux-deps.sh [curl]...        build what is missing
#   scripts/linux-deps.sh --prefix NAME    print NAME's install prefix
#   scripts/linux-deps.sh --library NAME   print the library file to ship
#
# The cache is $HINTWELL_CACHE, else ~/.cache/hintwell.
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

cache="${HINTWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hintwell}"
jobs="$(nproc)"

# Bump a recipe's number when its configuration changes: the cache key moves
# and the library is built anew.
declare -A recipe=([curl]=1)
# The host package whose source version each build follows, and the one of
# the library it is built on.
declare -A host_package=([curl]=libcurl4-openssl-dev)
declare -A base_package=([curl]=libssl-dev)
declare -A library=([curl]=lib/libhintwell-curl.so.4)

log() { echo "linux-deps: $*" >&2; }

package_version() {
    local v
    v="$(dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true)"
    if [[ -z "$v" ]]; then
        log "$1 is not installed; scripts/setup.sh installs it"
        exit 1
    fi
    echo "$v"
}

source_version() { package_version "${host_package[$1]}"; }

prefix_of() {
    local v base
    v="$(source_version "$1")"
    base="$(package_version "${base_package[$1]}")"
    echo "$cache/linux64/$1-${v//[:~]/_}-${base_package[$1]%-dev}-${base//[:~]/_}-gcc$(gcc -dumpfullversion)-r${recipe[$1]}"
}

source "$root/scripts/lib/debian-source.sh"

build_curl() {
    local prefix="$1" work="$2" src
    local version download
    version="$(source_version curl)"
    download="$(fetch_source curl "$version")"
    src="$(unpack_orig "$download" "$work/src")"
    apply_debian_patches "$download" "$src"
    # The CA bundle and folder are Debian's (ca-certificates). Threaded name
    # resolution keeps a slow DNS answer inside the time-outs.
    cmake -S "$src" -B "$work/build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_C_FLAGS="-O2 -g0 -fstack-protector-strong -D_FORTIFY_SOURCE=2" \
        -DCMAKE_SHARED_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now -Wl,--as-needed" \
        -DBUILD_SHARED_LIBS=ON -DLIBCURL_OUTPUT_NAME=libhintwell-curl \
        -DCURL_USE_OPENSSL=ON -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
        -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF \
        -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
        -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DHTTP_ONLY=ON \
        -DENABLE_THREADED_RESOLVER=ON -DENABLE_MANUAL=OFF \
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
        >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
    cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 ||
        { tail -n 40 "$work/build.log" >&2; exit 1; }
    cmake --install "$work/build" >>"$work/build.log" 2>&1
    strip --strip-unneeded "$prefix/${library[curl]}"
    cp "$src/COPYING" "$prefix/COPYING"
}

case "${1:-}" in
    --prefix) prefix_of "$2"; exit 0 ;;
    --library) echo "$(prefix_of "$2")/${library[$2]}"; exit 0 ;;
esac

names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=(curl)
for name in "${names[@]}"; do
    [[ -n "${recipe[$name]:-}" ]] || { log "unknown library $name"; exit 2; }
    ensure "$name"
done
