// Certificates for the TLS tests, made with openssl in a folder of their own:
// a test CA and server certificates of every kind the client must accept or
// refuse, a second unrelated CA, and a company-style CA with critical Name
// Constraints. Every server certificate uses server.key. POSIX only.
#pragma once

#include <filesystem>
#include <string>

namespace hintwell::test {

// A name that resolves nowhere: reached only through the test proxy
// (TcpRelay::connect_proxy), which takes every name for this machine.
inline constexpr const char* PROXIED_HOST = "hintwell.test";

class TestPki {
  public:
    // Makes everything in a new temporary folder; ok() says whether openssl could.
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    bool ok() const { return ok_; }
    // A file of the folder: "ca.pem" (the test CA), "other-ca.pem" (a CA that
    // signed nothing here), "constrained-ca.pem" (permits only 127.0.0.1 and
    // localhost, critically), "server.key", and the server certificates, all
    // for IP 127.0.0.1 and DNS localhost unless said otherwise:
    //   "server.pem"       by the test CA, SHA-256, also for PROXIED_HOST
    //   "sha1.pem"         by the test CA, signed with SHA-1
    //   "expired.pem"      by the test CA, expired a day ago
    //   "stranger.pem"     by the test CA, for other.invalid only
    //   "constrained.pem"  by the constrained CA
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
    bool ok_ = false;
};

}  // namespace hintwell::test
