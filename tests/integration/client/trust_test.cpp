// The trust decisions of the client, against a TLS server it has nothing to
// do with (openssl s_server) and certificates made here: which servers it
// talks to and which it refuses before a byte of the request goes out.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "support/child_process.h"
#include "support/test_pki.h"

namespace hintwell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// openssl s_server serving the files of `www` (-WWW) on a free loopback port.
class TlsServer {
  public:
    TlsServer(const TestPki& pki, const std::string& cert, const std::string& options) {
        const std::string command = "cd '" + (pki.dir() / "www").string() +
                                    "' && exec stdbuf -oL openssl s_server -accept 127.0.0.1:0 -WWW"
                                    " -cert ../" +
                                    cert + " -key ../server.key " + options;
        child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command});
        for (int i = 0; i < 500 && port_ == 0 && child_->alive(); ++i) {
            for (const std::string& line : child_->out_lines()) {
                const auto colon = line.rfind(':');
                if (line.starts_with("ACCEPT ") && colon != std::string::npos)
                    port_ = std::stoi(line.substr(colon + 1));
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~TlsServer() { child_->stop(); }

    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_);
    }
    std::vector<std::string> errors() const { return child_->err_lines(); }

  private:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

class TrustTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        if (pki_->ok()) {
            fs::create_directories(pki_->dir() / "www/api/hintwell");
            std::ofstream(pki_->dir() / "www/api/hintwell/models") << R"({"models": []})";
        }
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pki_->ok()) << "openssl could not make the certificates"; }

    // What fetching the models from the server comes to: nothing (it worked)
    // or the error's kind.
    static std::optional<ErrorKind> fetch(const std::string& base,
                                          const std::optional<fs::path>& bundle) {
        ScopedEnv ca("HINTWELL_CA_BUNDLE",
                     bundle ? std::optional<std::string>(bundle->string()) : std::nullopt);
        ServiceClient client(base, "token");
        return failure_kind([&] {
            const nlohmann::json answer = client.fetch_hintwell_models(Seconds(10.0));
            EXPECT_TRUE(answer.contains("models"));
        });
    }

    static inline TestPki* pki_ = nullptr;
};

TEST_F(TrustTest, ServersTheClientTalksToAndThoseItRefuses) {
    struct Case {
        const char* title;
        const char* cert;
        const char* server_options;
        const char* bundle;  // null: the system's CA store
        std::optional<ErrorKind> outcome;
        const char* host = "127.0.0.1";
    };
    // The server side of the weak cases runs at OpenSSL's security level 0,
    // so that it offers what the client must refuse.
    const std::vector<Case> cases = {
        {"TLS 1.3 only", "server.pem", "-tls1_3", "ca.pem", std::nullopt},
        {"TLS 1.2 only", "server.pem", "-tls1_2", "ca.pem", std::nullopt},
        {"TLS 1.1 only", "server.pem", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", "ca.pem",
         ErrorKind::Transport},
        {"leaf signed with SHA-1", "sha1.pem", "-cipher DEFAULT@SECLEVEL=0", "ca.pem",
         ErrorKind::Untrusted},
        {"leaf for another name", "stranger.pem", "", "ca.pem", ErrorKind::Untrusted},
        {"leaf for another name, asked by name", "stranger.pem", "", "ca.pem", ErrorKind::Untrusted,
         "localhost"},
        {"expired leaf", "expired.pem", "", "ca.pem", ErrorKind::Untrusted},
        {"test CA unknown to the system store", "server.pem", "", nullptr, ErrorKind::Untrusted},
        {"bundle of another CA", "server.pem", "", "other-ca.pem", ErrorKind::Untrusted},
        {"company CA with critical Name Constraints", "constrained.pem", "", "constrained-ca.pem",
         std::nullopt},
        {"company CA with critical Name Constraints, by name", "constrained.pem", "",
         "constrained-ca.pem", std::nullopt, "localhost"},
    };
    for (const Case& c : cases) {
        TlsServer server(*pki_, c.cert, c.server_options);
        ASSERT_NE(server.port(), 0) << c.title;
        const auto bundle = c.bundle ? std::optional<fs::path>(pki_->file(c.bundle)) : std::nullopt;
        EXPECT_EQ(fetch(server.url(c.host), bundle), c.outcome) << c.title;
    }
}

// Nothing another program reads to turn certificate checks off, and no broken
// bundle setting, lets a request reach a server the client cannot verify.
TEST_F(TrustTest, NoEnvironmentTurnsVerificationOff) {
    TlsServer server(*pki_, "server.pem", "");
    ASSERT_NE(server.port(), 0);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"CURL_CA_BUNDLE", pki_->file("ca.pem").string()},
             {"CURL_SSL_NO_VERIFY", "1"},
             {"CURLOPT_SSL_VERIFYPEER", "0"},
             {"GIT_SSL_NO_VERIFY", "1"},
             {"NODE_TLS_REJECT_UNAUTHORIZED", "0"},
             {"PYTHONHTTPSVERIFY", "0"},
             {"GNUTLS_FORCE_FIPS_MODE", "0"},
             {"SSL_CERT_DIR", pki_->dir().string()},
         }) {
        env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    EXPECT_EQ(fetch(server.url(), std::nullopt), ErrorKind::Untrusted);
    for (const fs::path& bundle :
         {fs::path(), pki_->dir() / "missing.pem", pki_->dir(), pki_->file("server.key")}) {
        EXPECT_TRUE(fetch(server.url(), bundle).has_value()) << bundle;
    }
}

}  // namespace
}  // namespace hintwell::test
