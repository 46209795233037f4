// Kept connections: counted at a relay in front of the stand-in, which also
// sees them close, and makes a kept connection die at the worst moment.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/routes.h"
#include "client_fixture.h"
#include "support/tcp_relay.h"
#include "support/test_pki.h"
#include "support/test_support.h"

namespace hintwell::test {
namespace {

using namespace std::chrono_literals;

standin::Options keeping(standin::Options options = fast_options()) {
    options.keep_alive = std::chrono::seconds(10);
    return options;
}

// Every call the window makes, once each.
void every_call(ServiceClient& client) {
    client.fetch_auth_me();
    client.fetch_hintwell_models();
    client.fetch_hintwell_settings();
    client.save_hintwell_settings({.output_mode = "no_memory"});
    client.transcribe_hintwell(wav_bytes(16000));
    client.stream_hintwell("Вопрос", "s");
    client.clear_hintwell_dialog();
}

class ConnectionTest : public ::testing::Test {
  protected:
    StandinServer server{keeping()};
    TcpRelay relay{server.port()};
    std::string token = server.options().token;
};

TEST_F(ConnectionTest, CallsOneAfterAnotherShareOneConnection) {
    ServiceClient client(relay.url(), token);
    every_call(client);
    every_call(client);
    EXPECT_EQ(relay.accepted(), 1);
    EXPECT_EQ(server.requests(routes::TRANSCRIBE).size(), 2u);
}

TEST_F(ConnectionTest, CallsAtOnceOpenAtMostTheBoundAndKeepNoMore) {
    // Held until all are in, so that each needs a connection of its own.
    std::atomic<int> waiting{0};
    const auto held = [&](const standin::RecordedRequest&) {
        ++waiting;
        for (int i = 0; i < 500 && waiting < 6; ++i)
            std::this_thread::sleep_for(10ms);
        return standin::Response::json({{"text", "ок"}});
    };
    server.set_handler("POST", routes::TRANSCRIBE, held);
    ServiceClient client(relay.url(), token);
    std::vector<std::thread> calls;
    for (int i = 0; i < 6; ++i)
        calls.emplace_back([&] { client.transcribe_hintwell(wav_bytes(1600)); });
    for (std::thread& t : calls)
        t.join();
    EXPECT_EQ(relay.accepted(), 6);
    EXPECT_TRUE(wait_for([&] { return relay.open() == static_cast<int>(MAX_KEPT_CONNECTIONS); }))
        << relay.open();
    // Later calls take the kept ones.
    client.fetch_hintwell_models();
    client.fetch_hintwell_models();
    EXPECT_EQ(relay.accepted(), 6);
}

TEST_F(ConnectionTest, SignOutNewAccountNewAddressAndTheEndCloseKeptConnections) {
    TcpRelay other(server.port());
    auto client = std::make_unique<ServiceClient>(relay.url(), token);
    client->fetch_hintwell_models();
    ASSERT_EQ(relay.open(), 1);

    client->set_token(token);  // the same account: nothing closes
    client->set_address(relay.url());
    client->fetch_hintwell_models();
    EXPECT_EQ(relay.accepted(), 1);

    client->set_token("");
    EXPECT_TRUE(wait_for([&] { return relay.open() == 0; })) << "sign-out";
    client->set_token(token);
    client->fetch_hintwell_models();
    EXPECT_EQ(relay.accepted(), 2);
    client->set_token("another-account");
    EXPECT_TRUE(wait_for([&] { return relay.open() == 0; })) << "another account";

    client->set_token(token);
    client->fetch_hintwell_models();
    client->set_address(other.url());
    EXPECT_TRUE(wait_for([&] { return relay.open() == 0; })) << "another address";
    client->fetch_hintwell_models();
    EXPECT_EQ(other.open(), 1);
    client.reset();
    EXPECT_TRUE(wait_for([&] { return other.open() == 0; })) << "the client's end";
}

// A stream in progress during a sign-out ends normally; its connection is
// closed when it does, not kept for the next account.
TEST_F(ConnectionTest, CallUnderWayAtSignOutEndsThenItsConnectionCloses) {
    server.set_stream({{{"type", "delta"}, {"text", "раз"}}, {{"type", "done"}}}, 300ms);
    ServiceClient client(relay.url(), token);
    std::string text;
    std::thread stream([&] { text = client.stream_hintwell("Вопрос", "s"); });
    ASSERT_TRUE(server.wait_for_request(routes::STREAM, 5000ms));
    client.set_token("");
    stream.join();
    EXPECT_EQ(text, "раз");
    EXPECT_TRUE(wait_for([&] { return relay.open() == 0; }));
}

// A kept connection that dies once the request is out: what may go out
// again goes out once more on a fresh connection; a POST, whose body the
// service may already have acted on (billed, answered, stored), never does.
TEST_F(ConnectionTest, DeadKeptConnectionIsRetriedOnlyWhereTheRequestMayBeRepeated) {
    struct Case {
        const char* title;
        const char* method;
        std::string path;
        std::function<void(ServiceClient&)> call;
        bool repeatable;
    };
    const std::vector<Case> cases = {
        {"models", "GET", routes::MODELS, [](auto& c) { c.fetch_hintwell_models(); }, true},
        {"account", "GET", routes::AUTH_ME, [](auto& c) { c.fetch_auth_me(); }, true},
        {"settings save", "PUT", routes::SETTINGS,
         [](auto& c) { c.save_hintwell_settings({.output_mode = "no_memory"}); }, true},
        {"role delete", "DELETE", routes::role("r1"), [](auto& c) { c.delete_hintwell_role("r1"); },
         true},
        {"transcription", "POST", routes::TRANSCRIBE,
         [](auto& c) { c.transcribe_hintwell(wav_bytes(16000)); }, false},
        {"hint stream", "POST", routes::STREAM, [](auto& c) { c.stream_hintwell("Вопрос", "s"); },
         false},
        {"role create", "POST", routes::ROLES, [](auto& c) { c.create_hintwell_role("QA"); },
         false},
        {"sign-in code", "POST", routes::AUTH_VERIFY, [](auto& c) { c.verify_auth_code("123456"); },
         false},
    };
    server.set_route("DELETE", routes::role("r1"), standin::Response::json({{"roles", {}}}));
    for (const Case& c : cases) {
        ServiceClient client(relay.url(), token);
        client.fetch_hintwell_settings();  // warms a connection
        server.clear_requests();
        const int accepted = relay.accepted();
        relay.drop_next_answer_on_kept_connection();
        std::optional<HintwellApiError> failure;
        try {
            c.call(client);
        } catch (const HintwellApiError& error) {
            failure = error;
        }
        const std::size_t received = server.requests(c.path).size();
        if (c.repeatable) {
            EXPECT_FALSE(failure) << c.title << ": " << failure->what();
            EXPECT_EQ(received, 2u) << c.title;
            EXPECT_EQ(relay.accepted(), accepted + 1) << c.title;
        } else {
            ASSERT_TRUE(failure) << c.title;
            EXPECT_EQ(failure->kind, ErrorKind::Transport) << c.title;
            EXPECT_NE(std::string(failure->what()).find("not sent again"), std::string::npos)
                << failure->what();
            EXPECT_EQ(received, 1u) << c.title << ": the service got it once";
        }
        // The next call is fine again.
        EXPECT_NO_THROW(client.fetch_hintwell_models()) << c.title;
    }
}

// Over TLS a kept connection saves the handshake too: one per connection.
TEST(KeptTlsConnection, OneHandshakeForManyCalls) {
    if (!StandinServer::supports_https())
        GTEST_SKIP() << "this build's stand-in has no TLS";
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    standin::Options options = keeping();
    options.cert_file = pki.file("server.pem").string();
    options.key_file = pki.file("server.key").string();
    StandinServer server(options);
    TcpRelay relay(server.port());
    ScopedEnv bundle("HINTWELL_CA_BUNDLE", pki.file("ca.pem").string());
    ServiceClient client(relay.url("https"), server.options().token);
    every_call(client);
    EXPECT_EQ(relay.accepted(), 1);
}

}  // namespace
}  // namespace hintwell::test
