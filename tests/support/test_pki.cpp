/*
 * Writes three extension files and one shell script into a fresh temporary folder, then runs the
 * script once through bash and takes its exit status as the result. The server certificates come
 * from one key and one signing request, so they differ in CA, extension file, digest and lifetime
 * alone. The folder goes when the object does, so paths taken from it must not be used later.
 */
#include "support/test_pki.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "support/test_support.h"

namespace hintwell::test {

TestPki::TestPki() : dir_(make_temp_dir("hintwell-pki")) {
    const std::string leaf =
        "basicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature\n"
        "extendedKeyUsage=serverAuth\n";
    // The unnamed stream closes at the end of its statement, so the file is complete on disk
    // before the script reads it.
    std::ofstream(dir_ / "server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" << PROXIED_HOST << "\n"
        << leaf;
    std::ofstream(dir_ / "constrained.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                            << leaf;
    std::ofstream(dir_ / "stranger.ext") << "subjectAltName=DNS:other.invalid\n"
                                            "extendedKeyUsage=serverAuth\n";
    // One script, run in the folder: EC P-256 keys throughout.
    const std::string script = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1"; }
ca() {  # name, subject, extra -addext
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "$2" \
        -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign ${3:+-addext "$3"}
}
leaf() {  # name, CA, extension file, further options
    local name="$1" ca="$2" ext="$3"; shift 3
    openssl x509 -req -in server.csr -CA "$ca.pem" -CAkey "$ca.key" -set_serial "$RANDOM$RANDOM" \
        -out "$name.pem" -extfile "$ext" "$@"
}
ca ca /CN=Hintwell-Test-CA
ca other-ca /CN=Other-CA
ca constrained-ca "/O=Company/CN=Company TLS Inspection CA" \
    "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost"
key server.key
openssl req -new -key server.key -out server.csr -subj /CN=127.0.0.1
leaf server ca server.ext -days 2 -sha256
leaf sha1 ca server.ext -days 2 -sha1
leaf expired ca server.ext -days -1 -sha256
leaf stranger ca stranger.ext -days 2 -sha256
leaf constrained constrained-ca constrained.ext -days 2 -sha256
)";
    std::ofstream(dir_ / "make.sh") << script;
    // The quotes keep a folder path with spaces in one piece; openssl's output goes to make.log,
    // which is deleted with the folder.
    const std::string command = "cd '" + dir_.string() + "' && bash make.sh >make.log 2>&1";
    // set -e ends the script at the first failing command, so zero means that all the certificates
    // were made.
    ok_ = std::system(command.c_str()) == 0;
}

TestPki::~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace hintwell::test
