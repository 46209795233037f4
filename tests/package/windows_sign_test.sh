#!/usr/bin/env bash
# Signs the Windows package with a code-signing certificate made for the run,
# time-stamped by a local RFC 3161 authority (tests/package/tsa_standin.py),
# and verifies every file with osslsigncode: the exe and each DLL in the zip,
# the installer, each with its time stamp; and, as a tampered copy fails,
# that verification means something. First, the packager must refuse a DLL
# that is neither built here nor on its list of system DLLs. The certificate's CA stays in build/windows-cross/signing-test
# for the end-to-end run, which checks the uninstaller the installer writes.
#   tests/package/windows_sign_test.sh    (after the cross build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build_dir=build/windows-cross
fail() { echo "windows-sign-test: FAILED: $*" >&2; exit 1; }
step() { echo "windows-sign-test: $*" >&2; }

certs="$build_dir/signing-test"
rm -rf "$certs"
mkdir -p "$certs"
work="$(mktemp -d "${TMPDIR:-/tmp}/hintwell-sign.XXXXXX")"
tsa_pid=""
cleanup() {
    [[ -n "$tsa_pid" ]] && kill "$tsa_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

step "making a throwaway code-signing certificate"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$certs/ca.pem" -days 2 \
    -subj "/CN=Hintwell Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
# A certificate of the test CA: issue NAME "COMMON NAME" EXTENDED_KEY_USAGE
issue() {
    openssl req -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.csr" \
        -subj "/CN=$2" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' \
        "$3" >"$work/$1.ext"
    openssl x509 -req -in "$work/$1.csr" -CA "$certs/ca.pem" -CAkey "$work/ca.key" \
        -CAcreateserial -days 2 -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}
issue signer "Hintwell Test Signer" codeSigning
# A password with blanks and quotes: it must reach osslsigncode unharmed.
password='throwaway pass "1"'
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -certfile "$certs/ca.pem" \
    -passout "pass:$password" -out "$work/signer.p12"

step "a DLL neither built here nor part of every Windows stops the packager"
grep -vix 'kernel32.dll' packaging/windows/system-dlls.txt >"$work/system-dlls.txt"
if HINTWELL_SYSTEM_DLLS="$work/system-dlls.txt" scripts/package-windows.sh --no-build \
    2>"$work/refused.err"; then
    fail "packaged although KERNEL32.dll was not among the system DLLs"
fi
grep -qi 'imports KERNEL32.dll: neither a library built here nor one every Windows has' \
    "$work/refused.err" || fail "no clear reason: $(tail -3 "$work/refused.err")"

step "starting a local time stamp authority"
issue tsa "Hintwell Test TSA" critical,timeStamping
echo 01 >"$work/tsa.serial"
cat >"$work/tsa.cnf" <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $work/tsa.serial
crypto_device = builtin
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
certs = $root/$certs/ca.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
/usr/bin/python3 tests/package/tsa_standin.py "$work" >"$work/tsa.url" &
tsa_pid=$!
for _ in $(seq 50); do [[ -s "$work/tsa.url" ]] && break; sleep 0.1; done
tsa_url="$(head -n1 "$work/tsa.url")"
[[ "$tsa_url" == http://127.0.0.1:* ]] || fail "the time stamp authority did not start"

step "packaging, signed"
HINTWELL_SIGN_PKCS12="$work/signer.p12" HINTWELL_SIGN_PASSWORD="$password" \
    HINTWELL_SIGN_TIMESTAMP_URL="$tsa_url" scripts/package-windows.sh --no-build

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
zip_file="$build_dir/Hintwell-$version-win64.zip"
setup="$build_dir/Hintwell-$version-setup.exe"
verify() {
    osslsigncode verify -CAfile "$certs/ca.pem" -TSA-CAfile "$certs/ca.pem" -in "$1" \
        >"$work/verify.out" 2>&1 &&
        grep -q 'Timestamp Server Signature verification: ok' "$work/verify.out"
}

unzip -q "$zip_file" -d "$work/zip"
count=0
while IFS= read -r -d '' file; do
    verify "$file" || fail "${file#"$work/zip/"} does not verify: $(tail -3 "$work/verify.out")"
    count=$((count + 1))
done < <(find "$work/zip" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
((count >= 5)) || fail "only $count programs and DLLs in the zip"
verify "$setup" || fail "the installer does not verify: $(tail -3 "$work/verify.out")"
step "verified $count files of the zip and the installer"

# A signature over other bytes must not verify.
tampered="$work/tampered.exe"
cp "$work/zip/Hintwell/hintwell.exe" "$tampered"
printf 'X' | dd of="$tampered" bs=1 seek=4096 conv=notrunc status=none
verify "$tampered" && fail "a tampered hintwell.exe still verifies"
step "passed"
