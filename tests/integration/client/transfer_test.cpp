// Transport rules: redirects, time-outs, TLS, plain http:// only on this
// machine, and bounded reads of what the service sends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "client/routes.h"
#include "client_fixture.h"
#include "support/test_support.h"
#if !defined(_WIN32)
#include "support/test_pki.h"
#endif

namespace hintwell::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(ClientTest, RedirectIsAFailureAndItsTargetIsNeverContacted) {
    StandinServer target;
    server.set_route("GET", routes::MODELS, Response::redirect(target.url() + routes::MODELS));
    server.set_route("POST", routes::AUTH_VERIFY,
                     Response::redirect(target.url() + routes::AUTH_VERIFY, 307));
    try {
        ServiceClient(base, token).fetch_hintwell_models();
        // Reached only when the call returns normally. Without it, a client that took the redirect
        // for a success would pass the test.
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 302);
        // rfind with position 0 can match only at the very start, so this checks a prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(std::string(error.what()).rfind("HTTP 302: ", 0), 0u) << error.what();
    }
    try {
        ServiceClient(base).verify_auth_code("123456");
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 307);
    }
    EXPECT_EQ(target.hit_count(), 0u);
}

#if !defined(_WIN32)
// Requests go through the system's libcurl on the system's TLS library, so
// that TLS fixes reach users with the distribution's updates: nothing of a
// TLS library of the program's own is ever loaded.
TEST_F(ClientTest, RequestsGoThroughTheSystemsLibcurl) {
    // The call comes before the maps are read, so that a library loaded only on first use is
    // mapped by then.
    ServiceClient(base, token).fetch_hintwell_models();
    std::set<std::string> loaded;
    // Each line describes one mapping and ends in the file's path if it has one. Anonymous memory
    // has no slash and is skipped, and the set folds the several segments of one library into one
    // name.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos)
            loaded.insert(fs::path(line.substr(slash)).filename().string());
    }
    // A prefix is enough because the mapped file may carry a longer version:
    // libcurl-gnutls.so.4.8.0 still matches libcurl-gnutls.so.4.
    const auto has = [&](const std::string& prefix) {
        return std::any_of(loaded.begin(), loaded.end(),
                           [&](const std::string& name) { return name.starts_with(prefix); });
    };
    EXPECT_TRUE(has("libcurl-gnutls.so.4")) << "Debian's GnuTLS flavour comes first";
    EXPECT_TRUE(has("libgnutls.so."));
    EXPECT_FALSE(has("libhintwell-curl") || has("libmbed"));
}
#endif

TEST_F(ClientTest, SilenceLongerThanTheTimeoutIsATransportError) {
    // Ten minutes against a time-out of one second: only the client's own limit can end these
    // calls in reasonable time.
    server.set_route("GET", routes::SETTINGS, Response::stalled(std::chrono::minutes(10)));
    server.set_route("POST", routes::TRANSCRIBE, Response::stalled(std::chrono::minutes(10)));
    try {
        ServiceClient(base, token).fetch_hintwell_settings(Seconds(1.0));
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.kind, ErrorKind::TimedOut);
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    // Also after a whole upload went out.
    try {
        ServiceClient(base, token).transcribe_hintwell(wav_bytes(160000), "ru", Seconds(1.0));
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.kind, ErrorKind::TimedOut);
    }
    // The stand-in's stalled handler is released when the fixture stops it.
}

// A group called off ends its requests under way, whatever they wait for,
// long before their time-out; it leaves the calls outside it alone, refuses
// new ones without sending them, and lets them out again once resumed.
TEST_F(ClientTest, CalledOffRequestsEndWithoutWaitingForTheService) {
    using event = nlohmann::ordered_json;
    // The first event is due at once and the second after ten minutes, so the client has already
    // taken in part of the answer when the group is cancelled.
    const auto silent_after_a_piece = Response::sse(
        {{standin::sse_data(event{{"type", "delta"}, {"text", "нач"}}), milliseconds{0}},
         {standin::sse_data(event{{"type", "done"}}), std::chrono::minutes(10)}});
    // The call is stored as a function of client and group, so that the loop can make the same
    // call three times: while it is cancelled, while the group is still called off, and after the
    // resume.
    struct Case {
        const char* name;
        const char* path;
        Response answer;
        std::function<void(ServiceClient&, const CallGroup&)> call;
    };
    const Case cases[] = {
        {"upload before any answer", routes::TRANSCRIBE,
         Response::stalled(std::chrono::minutes(10)),
         [](ServiceClient& c, const CallGroup& g) {
             c.transcribe_hintwell(wav_bytes(16000), "ru", TRANSCRIBE_TIMEOUT, &g);
         }},
        {"stream before any answer", routes::STREAM, Response::stalled(std::chrono::minutes(10)),
         [](ServiceClient& c, const CallGroup& g) {
             c.stream_hintwell("q", "s", {}, {}, {}, {}, {}, STREAM_TIMEOUT, &g);
         }},
        {"stream silent after its first piece", routes::STREAM, silent_after_a_piece,
         [](ServiceClient& c, const CallGroup& g) {
             c.stream_hintwell("q", "s", {}, {}, {}, {}, {}, STREAM_TIMEOUT, &g);
         }},
        {"clearing the dialog", routes::CLEAR, Response::stalled(std::chrono::minutes(10)),
         [](ServiceClient& c, const CallGroup& g) {
             c.clear_hintwell_dialog(DEFAULT_API_TIMEOUT, &g);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Routes and logged requests are reset for each case, because three cases differ only in
        // path or answer and the request counts below must belong to this case alone.
        server.reset_routes();
        server.clear_requests();
        server.set_route("POST", c.path, c.answer);
        // A delay of 1.5 seconds keeps the outside call waiting while the group is cancelled, yet
        // lets it finish by itself afterwards.
        server.set_route("GET", routes::AUTH_ME, Response::stalled(milliseconds{1500}));
        ServiceClient client(base, token);
        CallGroup group;
        // Written by the thread and read only after join(), which orders the two accesses, so it
        // needs no lock. The same holds for outside_answered.
        std::optional<HintwellApiError> ended;
        std::thread call([&] {
            // An exception leaving a thread's function would end the whole process, so the error
            // is caught here and handed over for the checks below.
            try {
                c.call(client, group);
            } catch (const HintwellApiError& error) {
                ended = error;
            }
        });
        // A call outside the group, waiting at the same time.
        bool outside_answered = false;
        std::thread outside([&] {
            try {
                client.fetch_auth_me();
                outside_answered = true;
            } catch (...) {
            }
        });
        ASSERT_TRUE(wait_for([&] { return server.stalled() >= 2; }));
        const auto cancelled_at = std::chrono::steady_clock::now();
        group.cancel();
        call.join();
        const auto took = std::chrono::steady_clock::now() - cancelled_at;
        // Stops here if the call ended without an error, since the next lines dereference the
        // optional.
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->kind, ErrorKind::Cancelled);
        EXPECT_STREQ(ended->what(), CANCELLED_MESSAGE);
        // Ten seconds leaves room for a slow machine and is still far below the ten-minute stall,
        // so an end within it cannot come from the service's answer.
        EXPECT_LT(took, std::chrono::seconds(10)) << "it waited for the service";
        outside.join();
        EXPECT_TRUE(outside_answered) << "a call outside the group was called off";

        // Still called off: nothing more goes out; resumed, the call is made.
        const std::size_t received = server.requests(c.path).size();
        // The cancelled state stays with the group, not with one request. The unchanged request
        // count shows that the refusal comes before sending.
        EXPECT_EQ(failure_kind([&] { c.call(client, group); }), ErrorKind::Cancelled);
        EXPECT_EQ(server.requests(c.path).size(), received);
        group.resume();
        // The stalling route has to go before the last call, or the resumed request would wait on
        // it again. An empty result from failure_kind means that the call raised no error.
        server.clear_route("POST", c.path);
        EXPECT_EQ(failure_kind([&] { c.call(client, group); }), std::nullopt);
    }
}

// Connections to 127.0.0.1:`port` that the peer has closed and that wait for
// their owner to close them too. The stand-in listens there: on this machine
// only this process's clients connect to it.
#if defined(__linux__)
int close_wait_sockets(int port) {
    // The text takes 14 bytes at most: eight hex digits, a colon, four digits for a port up to
    // 65535 and the closing zero.
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
    int n = 0;
    std::ifstream in("/proc/self/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        n += peer == remote && state == "08" ? 1 : 0;  // 08: CLOSE_WAIT
    }
    return n;
}
#endif

// A kept connection that the service closes after its own idle limit is let
// go within a couple of seconds, not at the next call, so its descriptor does
// not wait in CLOSE_WAIT meanwhile; one that the service keeps open stays for
// the next call. Over TLS the service's close notice comes first.
TEST(KeptConnectionSweep, ConnectionsTheServiceClosedAreLetGoWithoutANextCall) {
#if !defined(_WIN32)
    TestPki pki;
    const bool tls = StandinServer::supports_https() && pki.ok();
#else
    const bool tls = false;  // no TLS in this build's stand-in
#endif
    struct Case {
        const char* name;
        bool tls;
    };
    for (const Case& c : {Case{"http", false}, Case{"https", true}}) {
        SCOPED_TRACE(c.name);
        if (c.tls && !tls)
            continue;
        // Filled only in the TLS case. Being declared before the servers and clients, it is
        // destroyed after them, so the CA setting lasts as long as anything in this round can use
        // it.
        std::optional<ScopedEnv> bundle;
        standin::Options options = fast_options();
#if !defined(_WIN32)
        if (c.tls) {
            options.cert_file = pki.file("server.pem").string();
            options.key_file = pki.file("server.key").string();
            bundle.emplace("HINTWELL_CA_BUNDLE", pki.file("ca.pem").string());
        }
#endif
        // The two servers differ only in their idle limit, one second against sixty, so a
        // difference in what the clients keep can come only from the server closing.
        options.keep_alive = std::chrono::seconds(1);
        StandinServer closing(options);
        options.keep_alive = std::chrono::seconds(60);
        StandinServer keeping(options);
        ServiceClient short_lived(closing.url(), closing.options().token);
        ServiceClient long_lived(keeping.url(), keeping.options().token);
        for (ServiceClient* client : {&short_lived, &long_lived}) {
            client->fetch_hintwell_models();
            client->transcribe_hintwell(wav_bytes(16000));
            // Two calls, one kept connection: the upload reused the connection of the fetch.
            EXPECT_EQ(client->kept_connections(), 1u);
        }
        // The wait only reads the count. Another call here could itself find and drop the dead
        // connection, and would hide whether the client does so unprompted.
        EXPECT_TRUE(
            wait_for([&] { return short_lived.kept_connections() == 0; }, milliseconds{10000}))
            << "the closed connection is still kept";
#if defined(__linux__)
        // The count above is the client's own account; the kernel's table shows that the
        // descriptor was really closed.
        EXPECT_EQ(close_wait_sockets(closing.port()), 0);
#endif
        EXPECT_EQ(long_lived.kept_connections(), 1u) << "an open connection was let go";

        // Both go on: one on a new connection, one on the kept one.
        short_lived.fetch_hintwell_models();
        long_lived.fetch_hintwell_models();
        EXPECT_EQ(long_lived.kept_connections(), 1u);
    }
}

// The message names the time-out as the user set it, with a decimal point
// also where the C library's locale writes a comma.
TEST_F(ClientTest, TimeOutMessageUnderARussianLocale) {
    const ScopedLocale russian(RUSSIAN_LOCALE);
    // Without the locale installed, the number would be written with a point anyway and the test
    // would prove nothing, so it fails here.
    ASSERT_TRUE(russian.active()) << "ru_RU.UTF-8 is not installed (scripts/setup.sh)";
    server.set_route("GET", routes::SETTINGS, Response::stalled(std::chrono::minutes(10)));
    try {
        // A fraction is needed for the separator to show at all: the locale would write 1,5 where
        // the message must say 1.5.
        ServiceClient(base, token).fetch_hintwell_settings(Seconds(1.5));
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.kind, ErrorKind::TimedOut);
        EXPECT_STREQ(error.what(), "Operation timed out: no data for 1.5 seconds");
    }
}

TEST_F(ClientTest, NoServiceIsATransportError) {
    const int closed_port = [] {
        StandinServer gone;
        const int port = gone.port();
        gone.stop();
        return port;
    }();
    for (const std::string& address :
         {"http://127.0.0.1:" + std::to_string(closed_port), std::string(),
          // Only http and https are ever spoken.
          std::string("file:///etc")}) {
        ServiceClient client(address, token);
        EXPECT_EQ(failure_kind([&] { client.fetch_hintwell_models(Seconds(2.0)); }),
                  ErrorKind::Transport)
            << address;
    }
}

TEST_F(ClientTest, PlainHttpToAnotherMachineIsRefusedBeforeAnythingIsSent) {
    // Were anything sent to these hosts, curl would hand it to this proxy:
    // the stand-in, which logs every request it gets.
    ScopedEnv proxy("http_proxy", server.url());
    ScopedEnv proxy_all("ALL_PROXY", server.url());
    // An exemption inherited from the environment could make a request skip the proxy, and a leak
    // would then be missing from its log.
    ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
    // The upper-case scheme shows that case does not matter to the check, and the last address
    // that a missing scheme is treated like plain http.
    for (const std::string address : {"http://hintwell.invalid", "http://10.255.255.1:8080/",
                                      "HTTP://example.invalid", "hintwell.invalid"}) {
        try {
            ServiceClient(address, token).fetch_auth_me();
            ADD_FAILURE() << address;
        } catch (const HintwellApiError& error) {
            EXPECT_TRUE(error.refused());
            EXPECT_STREQ(error.what(), "Небезопасный адрес API (http://) — нужен https://");
            // There is no status code because no HTTP answer was ever received.
            EXPECT_FALSE(error.code.has_value());
        }
        ServiceClient client(address, token);
        EXPECT_EQ(failure_kind([&] { client.verify_auth_code("123456"); }), ErrorKind::Refused);
        EXPECT_EQ(failure_kind([&] { client.stream_hintwell("q", "s"); }), ErrorKind::Refused);
        EXPECT_EQ(failure_kind([&] { client.transcribe_hintwell(wav_bytes(1600)); }),
                  ErrorKind::Refused);
        // Logging out raises nothing even for a refused address; the hit count below still covers
        // it.
        EXPECT_NO_THROW(ServiceClient(address, token).logout_auth());
    }
    EXPECT_EQ(server.hit_count(), 0u);
}

TEST_F(ClientTest, PlainHttpToThisMachineWorksAndBypassesProxies) {
    StandinServer proxy;
    ScopedEnv http_proxy("http_proxy", proxy.url());
    // With the exemption lists unset, only the client itself can be the reason why the proxy is
    // bypassed.
    ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
    const std::string by_name = "http://localhost:" + std::to_string(server.port());
    EXPECT_TRUE(ServiceClient(by_name, token).fetch_hintwell_models().contains("models"));
    EXPECT_TRUE(ServiceClient(base, token).fetch_hintwell_models().contains("models"));
    // Two requests arrived here, one by name and one by address, and none at the proxy.
    EXPECT_EQ(server.requests(routes::MODELS).size(), 2u);
    EXPECT_EQ(proxy.hit_count(), 0u);
}

TEST_F(ClientTest, HugeAnswersAreBounded) {
    // A failed answer of 10 MB: the message shows its start and the call ends.
    std::string huge(10u << 20, 'e');
    server.set_route("GET", routes::SETTINGS, Response::text(huge, 500));
    try {
        ServiceClient(base, token).fetch_hintwell_settings();
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        // Of the 10485760 bytes only the first 400 are kept, so the whole message is 410
        // characters long with its prefix.
        EXPECT_EQ(std::string(error.what()), "HTTP 500: " + huge.substr(0, 400));
    }
    // A success beyond 16 MB is refused as undecodable rather than taken in.
    server.set_route("GET", routes::MODELS,
                     Response::text("{\"x\":\"" + std::string(17u << 20, 'a') + "\"}", 200));
    // The body is well-formed JSON of 17825800 bytes, above the 16777216 of 16 MB, so its size is
    // what makes it a bad answer.
    EXPECT_EQ(failure_kind([&] { ServiceClient(base, token).fetch_hintwell_models(); }),
              ErrorKind::BadAnswer);
}

// A CA and a server certificate for 127.0.0.1 and localhost, made with openssl.
class HttpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!StandinServer::supports_https())
            return;
        dir_ = new fs::path(make_temp_dir("hintwell-tls"));
        const fs::path& d = *dir_;
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before openssl reads it. Both the address and the name are listed because the
        // tests connect by each.
        std::ofstream(d / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                           "basicConstraints=CA:FALSE\n"
                                           "keyUsage=digitalSignature,keyEncipherment\n"
                                           "extendedKeyUsage=serverAuth\n";
        // Opens a quoted path that each use completes with a file name and the closing quote, so a
        // directory with spaces stays one shell word.
        const std::string q = "\"" + d.string() + "/";
        // The order matters: the CA must exist before it can sign the server's and the stranger's
        // requests. The && chain stops at the first failure, so the exit status speaks for every
        // step.
        const std::string script =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout " +
            q + "ca.key\" -out " + q +
            "ca.pem\" -days 2 -subj /CN=Hintwell-Test-CA"
            " -addext basicConstraints=critical,CA:TRUE -addext "
            "keyUsage=critical,keyCertSign,cRLSign"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout " +
            q + "server.key\" -out " + q +
            "server.csr\" -subj /CN=127.0.0.1"
            " && openssl x509 -req -in " +
            q + "server.csr\" -CA " + q + "ca.pem\" -CAkey " + q +
            "ca.key\" -CAcreateserial -out " + q + "server.pem\" -days 2 -extfile " + q +
            "server.ext\""
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -keyout " +
            q + "other.key\" -out " + q + "other.pem\" -days 2 -subj /CN=Other-CA" +
            // Signed by the same CA for another name only.
            " && printf 'subjectAltName=DNS:other.invalid\\nextendedKeyUsage=serverAuth\\n' > " +
            q +
            "stranger.ext\" && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
            " -nodes -keyout " +
            q + "stranger.key\" -out " + q +
            "stranger.csr\" -subj /CN=other.invalid && openssl x509 -req -in " + q +
            "stranger.csr\" -CA " + q + "ca.pem\" -CAkey " + q + "ca.key\" -CAcreateserial -out " +
            q + "stranger.pem\" -days 2 -extfile " + q + "stranger.ext\"";
        // The parentheses make the redirection cover the whole chain; without them it would
        // silence only the last command.
        ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    static void TearDownTestSuite() {
        if (!dir_)
            return;
        std::error_code ec;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not fail the suite.
        fs::remove_all(*dir_, ec);
        delete dir_;
    }
    void SetUp() override {
        // This check must come first: without TLS no certificates are made, and ok_ would turn a
        // skip into a failure.
        if (!StandinServer::supports_https()) {
            GTEST_SKIP() << "this build's stand-in has no TLS (no OpenSSL for MinGW-w64); "
                            "client_schannel_tests covers HTTPS against the Linux stand-in";
        }
        ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
    }

    // Dereferences dir_, so it may be called only from tests, which run after SetUp has let them
    // through.
    static standin::Options tls_options() {
        standin::Options options = fast_options();
        options.cert_file = (*dir_ / "server.pem").string();
        options.key_file = (*dir_ / "server.key").string();
        return options;
    }

    static inline fs::path* dir_ = nullptr;
    static inline bool ok_ = false;
};

TEST_F(HttpsTest, VerifiedAgainstTheConfiguredCaOnly) {
    StandinServer server(tls_options());
    const std::string base = server.url();
    // Guards the rest of the test: over plain http none of the trust checks would take place.
    ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u);
    {
        // Unsets the variable, so the system's store decides, and that does not know the CA made
        // here.
        ScopedEnv no_bundle("HINTWELL_CA_BUNDLE", std::nullopt);
        EXPECT_EQ(failure_kind([&] { ServiceClient(base).verify_auth_code("123456"); }),
                  ErrorKind::Untrusted);
    }
    EXPECT_EQ(server.hit_count(), 0u);  // refused during the handshake
    {
        ScopedEnv bundle("HINTWELL_CA_BUNDLE", (*dir_ / "ca.pem").string());
        const json answer = ServiceClient(base).verify_auth_code("123456");
        EXPECT_EQ(answer["token"], server.options().token);
        const std::string by_name = "https://localhost:" + std::to_string(server.port());
        EXPECT_TRUE(ServiceClient(by_name, server.options().token)
                        .fetch_hintwell_models()
                        .contains("models"));
        const std::string text =
            ServiceClient(base, server.options().token).stream_hintwell("Вопрос", "s");
        EXPECT_EQ(text, standin::default_hint_text());
    }
    {
        // A readable bundle with a proper CA that did not sign this certificate: having some
        // bundle is not enough, it must hold the issuer.
        ScopedEnv wrong_bundle("HINTWELL_CA_BUNDLE", (*dir_ / "other.pem").string());
        EXPECT_EQ(
            failure_kind([&] { ServiceClient(base, server.options().token).fetch_auth_me(); }),
            ErrorKind::Untrusted);
    }
}

// The issuer is in the bundle, so the chain verifies and only the name can be the reason to
// refuse. The certificate covers other.invalid alone, so neither the address nor localhost
// matches.
TEST_F(HttpsTest, CertificateOfTheRightCaForAnotherNameIsRefused) {
    standin::Options options = tls_options();
    options.cert_file = (*dir_ / "stranger.pem").string();
    options.key_file = (*dir_ / "stranger.key").string();
    StandinServer server(options);
    ScopedEnv bundle("HINTWELL_CA_BUNDLE", (*dir_ / "ca.pem").string());
    const std::string by_name = "https://localhost:" + std::to_string(server.port());
    for (const std::string& base : {server.url(), by_name}) {
        try {
            ServiceClient(base, server.options().token).fetch_auth_me();
            ADD_FAILURE() << base;
        } catch (const HintwellApiError& error) {
            EXPECT_EQ(error.kind, ErrorKind::Untrusted) << error.what();
        }
    }
    // Neither attempt got as far as a request, so the token was not sent to the wrongly named
    // server.
    EXPECT_EQ(server.hit_count(), 0u);
}

}  // namespace
}  // namespace hintwell::test
