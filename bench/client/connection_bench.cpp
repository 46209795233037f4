// Kept connections to the service, over TLS, behind a relay that adds 50 ms
// each way (and TCP's handshake round trip to each new connection):
//   stt_cold_ms / stt_warm_ms            a transcription of 1 s of audio, on a
//                                        new connection / on a kept one
//   stream_first_piece_cold_ms / _warm_ms  from the hint request to its first piece
//   *_warm_saves_ms                      the difference (target: 200 ms or more,
//                                        two round trips)
//   warm_connections                     connections the warm rounds opened
// Medians of 7 rounds each.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/api_client.h"
#include "common/env.h"
#include "support/tcp_relay.h"
#include "support/test_pki.h"
#include "support/wav_reader.h"
#include "tools/standin/standin_server.h"

namespace {

using namespace hintwell;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 7;
constexpr std::chrono::milliseconds ONE_WAY{50};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The call's time on a new client each round, and on one kept client.
struct ColdWarm {
    double cold = 0;
    double warm = 0;
};

ColdWarm measure(const std::string& url, const std::string& token,
                 const std::function<double(ServiceClient&)>& call, int& warm_connections,
                 test::TcpRelay& relay) {
    std::vector<double> cold;
    for (int i = 0; i < ROUNDS; ++i) {
        ServiceClient client(url, token);
        cold.push_back(call(client));
    }
    ServiceClient kept(url, token);
    kept.fetch_auth_me();  // opens the connection the rounds keep
    const int before = relay.accepted();
    std::vector<double> warm;
    for (int i = 0; i < ROUNDS; ++i)
        warm.push_back(call(kept));
    warm_connections += relay.accepted() - before;
    return {median(cold), median(warm)};
}

}  // namespace

int main() {
    test::TestPki pki;
    if (!pki.ok()) {
        std::fprintf(stderr, "connection_bench: openssl could not make the certificates\n");
        return 1;
    }
    standin::Options options;
    options.cert_file = pki.file("server.pem").string();
    options.key_file = pki.file("server.key").string();
    options.drip_delay = std::chrono::milliseconds(1);
    options.keep_alive = std::chrono::seconds(30);
    standin::StandinServer server(options);
    test::TcpRelay relay(server.port(), ONE_WAY);
    set_env("HINTWELL_CA_BUNDLE", pki.file("ca.pem").string());
    const std::string url = relay.url("https");
    const std::string token = server.options().token;
    const std::string wav = test::wav_bytes(16000);  // 1 s at 16 kHz

    // libcurl and the CA bundle loaded once, before anything is timed.
    ServiceClient(url, token).fetch_auth_me();

    int warm_connections = 0;
    const ColdWarm stt = measure(
        url, token,
        [&](ServiceClient& client) {
            const auto start = Clock::now();
            client.transcribe_hintwell(wav);
            return ms_since(start);
        },
        warm_connections, relay);
    const ColdWarm stream = measure(
        url, token,
        [&](ServiceClient& client) {
            const auto start = Clock::now();
            double first = -1;
            client.stream_hintwell("Расскажите о себе", "bench", std::nullopt, std::nullopt,
                                   [&](const std::string&) {
                                       if (first < 0)
                                           first = ms_since(start);
                                   });
            return first;
        },
        warm_connections, relay);

    std::printf("BENCH stt_cold_ms %.1f ms\n", stt.cold);
    std::printf("BENCH stt_warm_ms %.1f ms\n", stt.warm);
    std::printf("BENCH stt_warm_saves_ms %.1f ms\n", stt.cold - stt.warm);
    std::printf("BENCH stream_first_piece_cold_ms %.1f ms\n", stream.cold);
    std::printf("BENCH stream_first_piece_warm_ms %.1f ms\n", stream.warm);
    std::printf("BENCH stream_first_piece_warm_saves_ms %.1f ms\n", stream.cold - stream.warm);
    std::printf("BENCH warm_connections %d connections\n", warm_connections);
    return 0;
}
