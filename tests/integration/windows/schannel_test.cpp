// HTTPS through Schannel: the client, built with libcurl's Schannel backend,
// against the Linux stand-in serving TLS with a CA made for the run
// (with_https_standin.sh). The CA is trusted through HINTWELL_CA_BUNDLE only.
#include <gtest/gtest.h>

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

    std::string port() const { return url_.substr(url_.rfind(':') + 1); }

    std::string url_, ca_, other_ca_, token_;
};

TEST_F(Schannel, RefusedWithoutTheCaBundle) {
    ASSERT_EQ(url_.rfind("https://127.0.0.1:", 0), 0u) << url_;
    ScopedEnv no_bundle("HINTWELL_CA_BUNDLE", std::nullopt);
    try {
        verify_auth_code(url_, "123456");
        ADD_FAILURE();
    } catch (const HintwellTransportError& e) {
        EXPECT_EQ(e.curl_code(), 60) << e.what();  // CURLE_PEER_FAILED_VERIFICATION
    }
}

TEST_F(Schannel, VerifiedAgainstTheConfiguredCa) {
    ScopedEnv bundle("HINTWELL_CA_BUNDLE", ca_);
    const json answer = verify_auth_code(url_, "123456");
    EXPECT_EQ(answer["token"], token_);
    // The certificate names the host too.
    EXPECT_TRUE(fetch_hintwell_models("https://localhost:" + port(), token_).contains("models"));
    // A multipart upload and a streamed answer over the same TLS.
    const json transcript = transcribe_hintwell(url_, token_, wav_bytes(32000), "ru");
    EXPECT_FALSE(read_transcription(transcript).text.empty()) << transcript.dump();
    EXPECT_EQ(stream_hintwell(url_, token_, "Вопрос", "s"), standin::default_hint_text());
}

TEST_F(Schannel, AnotherCaIsRefused) {
    ScopedEnv wrong_bundle("HINTWELL_CA_BUNDLE", other_ca_);
    EXPECT_THROW(fetch_auth_me(url_, token_), HintwellTransportError);
}

}  // namespace
}  // namespace hintwell::test
