// Proxies as curl users expect them on Linux: https_proxy carries the
// requests through a CONNECT proxy, no_proxy and this machine go direct, and
// the certificate is still the service's own.
#include <memory>
#include <string>

#include "client/routes.h"
#include "client_fixture.h"
#include "support/tcp_relay.h"
#include "support/test_pki.h"

namespace hintwell::test {
namespace {

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!StandinServer::supports_https())
            GTEST_SKIP() << "this build's stand-in has no TLS";
        ASSERT_TRUE(pki_.ok());
        standin::Options options = fast_options();
        options.keep_alive = std::chrono::seconds(10);
        options.cert_file = pki_.file("server.pem").string();
        options.key_file = pki_.file("server.key").string();
        server_ = std::make_unique<StandinServer>(options);
    }
    // The service by a name only the proxy knows.
    std::string proxied_url() const {
        return "https://" + std::string(PROXIED_HOST) + ":" + std::to_string(server_->port());
    }

    TestPki pki_;
    std::unique_ptr<StandinServer> server_;
    std::unique_ptr<TcpRelay> proxy_ = TcpRelay::connect_proxy();
    ScopedEnv bundle_{"HINTWELL_CA_BUNDLE", pki_.file("ca.pem").string()};
    ScopedEnv upper_{"HTTPS_PROXY", std::nullopt};
    ScopedEnv all_{"ALL_PROXY", std::nullopt};
    ScopedEnv all_lower_{"all_proxy", std::nullopt};
    ScopedEnv no_upper_{"NO_PROXY", std::nullopt};
};

TEST_F(ProxyTest, HttpsProxyCarriesTheCallsAndNoProxyGoesDirect) {
    const std::string tunnel = std::string(PROXIED_HOST) + ":" + std::to_string(server_->port());
    {
        ScopedEnv proxy("https_proxy", proxy_->url());
        ScopedEnv no_proxy("no_proxy", "example.invalid");
        ServiceClient client(proxied_url(), server_->options().token);
        EXPECT_TRUE(client.fetch_hintwell_models().contains("models"));
        EXPECT_EQ(client.stream_hintwell("Вопрос", "s"), standin::default_hint_text());
        EXPECT_EQ(proxy_->tunnels(), std::vector<std::string>{tunnel}) << "one kept tunnel";
    }
    {
        // The service's name in no_proxy: straight to it, where the name resolves nowhere.
        ScopedEnv proxy("https_proxy", proxy_->url());
        ScopedEnv no_proxy("no_proxy", std::string(".") + PROXIED_HOST);
        EXPECT_EQ(failure_kind([&] { ServiceClient(proxied_url(), "t").fetch_hintwell_models(); }),
                  ErrorKind::Transport);
        // This machine is never reached through the proxy.
        ServiceClient direct(server_->url(), server_->options().token);
        EXPECT_TRUE(direct.fetch_hintwell_models().contains("models"));
    }
    EXPECT_EQ(proxy_->tunnels().size(), 1u);
    EXPECT_EQ(server_->requests(routes::MODELS).size(), 2u);
}

// The proxy sees only the tunnel: the certificate checked is still the
// service's, so a proxy that is not trusted cannot read the calls.
TEST_F(ProxyTest, CertificateIsCheckedThroughTheTunnel) {
    ScopedEnv proxy("https_proxy", proxy_->url());
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv other_ca("HINTWELL_CA_BUNDLE", pki_.file("other-ca.pem").string());
    EXPECT_EQ(failure_kind([&] { ServiceClient(proxied_url(), "t").fetch_hintwell_models(); }),
              ErrorKind::Untrusted);
    EXPECT_EQ(proxy_->tunnels().size(), 1u);
    EXPECT_EQ(server_->hit_count(), 0u);
}

}  // namespace
}  // namespace hintwell::test
