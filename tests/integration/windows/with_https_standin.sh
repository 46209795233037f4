#!/usr/bin/env bash
# Runs a Windows test program (under its emulator) against the Linux stand-in
# serving HTTPS on 127.0.0.1 with a certificate of a CA made for this run
# (also for the name hintwell.test, which only the test proxy knows), and a
# CONNECT proxy (tests/support/connect_proxy.py); the program learns the URL,
# the CA, a second, unrelated CA, the proxy's port and its log from the
# environment. Without a stand-in the program runs alone and says why it skips.
#   with_https_standin.sh --standin=PATH EMULATOR PROGRAM [ARGS...]
set -uo pipefail
standin="${1#--standin=}"
shift
if [[ -z "$standin" || ! -x "$standin" ]]; then
    echo "with_https_standin: no Linux hintwell-standin ('$standin'); scripts/test-windows.sh builds one" >&2
    exec "$@"
fi

dir="$(mktemp -d "${TMPDIR:-/tmp}/hintwell-tls.XXXXXX")"
server=""
proxy=""
cleanup() {
    [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    [[ -n "$proxy" ]] && kill "$proxy" 2>/dev/null && wait "$proxy" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
windows_path() { local p="$1"; echo "Z:${p//\//\\}"; }

cat >"$dir/server.ext" <<'EXT'
subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:hintwell.test
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EXT
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
if ! {
    openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
        -subj /CN=Hintwell-Test-CA -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign &&
        openssl req "${ec[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=127.0.0.1 &&
        openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
            -CAcreateserial -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext" &&
        openssl req -x509 "${ec[@]}" -keyout "$dir/other.key" -out "$dir/other.pem" -days 2 \
            -subj /CN=Other-CA
} >/dev/null 2>&1; then
    echo "with_https_standin: openssl could not make the test certificates" >&2
    exit 1
fi

"$standin" --cert "$dir/server.pem" --key "$dir/server.key" --drip-ms 1 --quiet \
    >"$dir/standin.out" 2>"$dir/standin.err" &
server=$!
url=""
for _ in $(seq 100); do
    url="$(head -n1 "$dir/standin.out" 2>/dev/null || true)"
    [[ -n "$url" ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [[ -z "$url" ]]; then
    echo "with_https_standin: the stand-in did not start" >&2
    cat "$dir/standin.err" >&2
    exit 1
fi

python3 "$(dirname "${BASH_SOURCE[0]}")/../../support/connect_proxy.py" "$dir/proxy.log" \
    >"$dir/proxy.out" 2>/dev/null &
proxy=$!
for _ in $(seq 100); do
    [[ -s "$dir/proxy.out" ]] && break
    sleep 0.1
done
export HINTWELL_TEST_PROXY_PORT="$(head -n1 "$dir/proxy.out" 2>/dev/null || true)"
export HINTWELL_TEST_PROXY_LOG="$(windows_path "$dir/proxy.log")"
export HINTWELL_TEST_HTTPS_URL="$url"
export HINTWELL_TEST_CA="$(windows_path "$dir/ca.pem")"
export HINTWELL_TEST_OTHER_CA="$(windows_path "$dir/other.pem")"
export HINTWELL_TEST_TOKEN=standin-token
"$@"
