// HTTPS through Schannel: the client, built with libcurl's Schannel backend,
// against the Linux stand-in serving TLS with a CA made for the run
// (with_https_standin.sh). The CA is trusted through HINTWELL_CA_BUNDLE only.
//
// With a bundle, curl checks the chain and the host name itself; its check
// matches DNS names only, so these calls name the host "localhost".
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "client/answers.h"
#include "client/api_client.h"
#include "integration/client/client_fixture.h"
#include "tools/standin/standin_server.h"

namespace hintwell::test {
namespace {

using nlohmann::json;

class Schannel : public ::testing::Test {
  protected:
    void SetUp() override {
        url_ = get_env_nonempty("HINTWELL_TEST_HTTPS_URL").value_or("");
        ca_ = get_env_nonempty("HINTWELL_TEST_CA").value_or("");
        other_ca_ = get_env_nonempty("HINTWELL_TEST_OTHER_CA").value_or("");
        token_ = get_env_nonempty("HINTWELL_TEST_TOKEN").value_or("");
        if (url_.empty() || ca_.empty() || other_ca_.empty() || token_.empty()) {
            GTEST_SKIP() << "no HTTPS stand-in: tests/integration/windows/with_https_standin.sh "
                            "starts the Linux one (scripts/test-windows.sh builds it)";
        }
    }

    // The stand-in by the name its certificate carries.
    std::string by_name() const { return "https://localhost:" + url_.substr(url_.rfind(':') + 1); }

    std::string url_, ca_, other_ca_, token_;
};

// This user's Internet Settings name `proxy` (host:port) for the time of a
// test, in the binary form that Windows keeps them in
// (Connections\DefaultConnectionSettings) and WinHTTP reads.
class ScopedWindowsProxy {
  public:
    explicit ScopedWindowsProxy(const std::string& proxy) {
        std::string blob;
        const auto dword = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                blob.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        dword(0x46);  // the format's version
        dword(1);     // a change counter
        dword(0x3);   // direct, then the named proxy
        dword(static_cast<std::uint32_t>(proxy.size()));
        blob += proxy;
        dword(0);  // no bypass list
        dword(0);  // no PAC address
        blob.append(32, '\0');
        RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                        nullptr);
        RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
    }
    ~ScopedWindowsProxy() {
        RegDeleteValueW(key_, L"DefaultConnectionSettings");
        RegCloseKey(key_);
    }
    ScopedWindowsProxy(const ScopedWindowsProxy&) = delete;
    ScopedWindowsProxy& operator=(const ScopedWindowsProxy&) = delete;

  private:
    static constexpr const wchar_t* KEY =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    HKEY key_ = nullptr;
};

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(Schannel, VerifiedAgainstTheConfiguredCa) {
    ScopedEnv bundle("HINTWELL_CA_BUNDLE", ca_);
    const json answer = ServiceClient(by_name()).verify_auth_code("123456");
    EXPECT_EQ(answer["token"], token_);
    EXPECT_TRUE(ServiceClient(by_name(), token_).fetch_hintwell_models().contains("models"));
    // A multipart upload and a streamed answer over the same TLS.
    const json transcript =
        ServiceClient(by_name(), token_).transcribe_hintwell(wav_bytes(32000), "ru");
    EXPECT_FALSE(read_transcription(transcript).text.empty()) << transcript.dump();
    EXPECT_EQ(ServiceClient(by_name(), token_).stream_hintwell("Вопрос", "s"),
              standin::default_hint_text());
}

TEST_F(Schannel, AnotherCaIsRefused) {
    ScopedEnv wrong_bundle("HINTWELL_CA_BUNDLE", other_ca_);
    try {
        ServiceClient(by_name(), token_).fetch_auth_me();
        ADD_FAILURE();
    } catch (const HintwellApiError& e) {
        EXPECT_EQ(e.kind, ErrorKind::Untrusted) << e.what();
        EXPECT_NE(std::string(e.what()).find("CertGetCertificateChain trust error"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(Schannel, RefusedWithoutTheCaBundle) {
    if (under_wine()) {
        GTEST_SKIP() << "Wine's Schannel completes the handshake with any certificate when "
                        "left to check it itself (SCH_CRED_AUTO_CRED_VALIDATION), as curl "
                        "does without a bundle; only Windows refuses here";
    }
    ScopedEnv no_bundle("HINTWELL_CA_BUNDLE", std::nullopt);
    try {
        ServiceClient(by_name()).verify_auth_code("123456");
        ADD_FAILURE();
    } catch (const HintwellApiError& e) {
        EXPECT_EQ(e.kind, ErrorKind::Untrusted) << e.what();
    }
}

// The proxy the Windows settings name carries the calls, through a tunnel to
// a name only it knows, with the service's certificate still checked; the
// environment's proxy variables are not set, so the settings decide.
TEST_F(Schannel, ThroughTheProxyOfTheWindowsSettings) {
    const std::string proxy_port = get_env_nonempty("HINTWELL_TEST_PROXY_PORT").value_or("");
    const std::string proxy_log = get_env_nonempty("HINTWELL_TEST_PROXY_LOG").value_or("");
    if (proxy_port.empty() || proxy_log.empty())
        GTEST_SKIP() << "no test proxy (with_https_standin.sh starts one)";
    const std::string port = url_.substr(url_.rfind(':') + 1);
    const ScopedWindowsProxy settings("127.0.0.1:" + proxy_port);
    ScopedEnv bundle("HINTWELL_CA_BUNDLE", ca_);
    ScopedEnv upper("HTTPS_PROXY", std::nullopt);
    ScopedEnv lower("https_proxy", std::nullopt);
    ScopedEnv all("ALL_PROXY", std::nullopt);
    EXPECT_TRUE(ServiceClient("https://hintwell.test:" + port, token_)
                    .fetch_hintwell_models()
                    .contains("models"));
    std::ifstream log(proxy_log);
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "hintwell.test:" + port);
}

}  // namespace
}  // namespace hintwell::test
