// HTTPS through Schannel: the client, built with libcurl's Schannel backend,
// against the Linux stand-in serving TLS with a CA made for the run
// (with_https_standin.sh). The CA is trusted through HINTWELL_CA_BUNDLE only.
//
// With a bundle, curl checks the chain and the host name itself; its check
// matches DNS names only, so these calls name the host "localhost".
#include <gtest/gtest.h>

#include <windows.h>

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

}  // namespace
}  // namespace hintwell::test
