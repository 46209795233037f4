#!/usr/bin/env bash
# Signs Windows programs and DLLs in place with Authenticode (osslsigncode):
#   scripts/lib/sign-windows.sh FILE...
# The certificate and its key: HINTWELL_SIGN_PKCS12 (a .p12/.pfx file) and
# HINTWELL_SIGN_PASSWORD (its password; read through a pipe, never put on a
# command line). HINTWELL_SIGN_TIMESTAMP_URL, when set, is an RFC 3161 time
# stamp server: the signature then stays valid after the certificate expires.
# makensis calls this for the uninstaller it writes (!uninstfinalize).
set -euo pipefail
[[ -n "${HINTWELL_SIGN_PKCS12:-}" ]] || { echo "sign-windows: HINTWELL_SIGN_PKCS12 is not set" >&2; exit 1; }
[[ -f "$HINTWELL_SIGN_PKCS12" ]] || { echo "sign-windows: no such file: $HINTWELL_SIGN_PKCS12" >&2; exit 1; }
ts=()
[[ -n "${HINTWELL_SIGN_TIMESTAMP_URL:-}" ]] && ts=(-ts "$HINTWELL_SIGN_TIMESTAMP_URL")
for file in "$@"; do
    signed="$file.signing"
    rm -f "$signed"
    if ! osslsigncode sign -pkcs12 "$HINTWELL_SIGN_PKCS12" \
        -readpass <(printf '%s' "${HINTWELL_SIGN_PASSWORD:-}") \
        -h sha256 -n "Hintwell" -i "https://hintwell.app" "${ts[@]}" \
        -in "$file" -out "$signed" >/dev/null; then
        rm -f "$signed"
        echo "sign-windows: could not sign $file" >&2
        exit 1
    fi
    mv -f "$signed" "$file"
done
