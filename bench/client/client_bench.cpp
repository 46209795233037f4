// Service client figures:
//   sse_parse_mbps            the hint stream reader on 10 000 delta events
//   sse_piece_to_callback_ms  median time from the stand-in writing a delta to
//                             on_delta running, over loopback
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "client/api_client.h"
#include "client/routes.h"
#include "client/sse_reader.h"
#include "tools/standin/standin_server.h"

namespace {

using namespace hintwell;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// A stream shaped like the service's: a session event, 10 000 deltas of a few
// words (Cyrillic, «phrases», punctuation, some escapes), and a done event.
std::string make_stream(std::size_t deltas, std::string* full_text) {
    static const char* const words[] = {
        "Расскажите ", "«я ",      "отвечал ",     "за ",        "бэкенд» ",   "— ", "C++ ",
        "и ",          "Python, ", "\"очереди\" ", "сократили ", "задержку\n", "- ", "втрое. "};
    std::string stream = standin::sse_data(ordered_json{{"type", "session"}, {"session_id", "b"}});
    for (std::size_t i = 0; i < deltas; ++i) {
        std::string piece = words[i % 14];
        // The second index alternates between 3 and 10, so i = 0 joins words 0 and 3, and i = 1
        // joins words 1 and 10. The joined pieces in full_text are what the reader must reproduce.
        piece += words[(i * 7 + 3) % 14];
        *full_text += piece;
        stream += standin::sse_data(ordered_json{{"type", "delta"}, {"text", piece}});
    }
    stream += standin::sse_data(ordered_json{{"type", "done"}, {"model_name", "GPT-5.4"}});
    return stream;
}

// Throughput per CPU second of the reading thread, so that other work on a
// shared machine does not count against the reader; wall time is printed too.
double sse_parse_mbps() {
    std::string expected;
    const std::string stream = make_stream(10000, &expected);
    constexpr std::size_t chunk = 16 * 1024;  // what curl hands over per write at most
    double best = 0;
    double best_wall = 0;
    for (int round = 0; round < 15; ++round) {
        std::size_t calls = 0;
        std::size_t last_size = 0;
        // The callback receives the whole text so far, not just the new piece, which is why the
        // last size is later compared with the full expected length.
        HintStreamReader reader([&](const std::string& text) {
            ++calls;
            last_size = text.size();
        });
        const auto start = Clock::now();
        const std::clock_t cpu_start = std::clock();
        // Chunks are cut by byte count, so a boundary can fall inside an event or a multi-byte
        // Cyrillic character, and the reader has to carry the rest over. substr shortens the last
        // chunk.
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            reader.feed(std::string_view(stream).substr(at, chunk));
        }
        reader.finish();
        const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Each round must give one callback per delta and the exact text; otherwise the result is
        // 0, so a speed reached by losing data is not reported.
        if (calls != 10000 || last_size != expected.size() || reader.text() != expected) {
            std::fprintf(stderr, "sse_parse_mbps: wrong result\n");
            return 0;
        }
        const double megabytes = static_cast<double>(stream.size()) / 1e6;
        // A round too short for the CPU clock to tick would divide by zero, so it counts only
        // towards the wall-clock rate.
        if (cpu_seconds > 0)
            best = std::max(best, megabytes / cpu_seconds);
        best_wall = std::max(best_wall, megabytes / seconds);
    }
    std::printf("sse_parse: %.2f MB stream, best wall-clock rate %.1f MB/s\n",
                static_cast<double>(stream.size()) / 1e6, best_wall);
    return best;
}

// Runs the server and the client in one process, so the write times and callback times come from
// the same clock and can be subtracted.
double sse_piece_to_callback_ms() {
    standin::StandinServer server;
    constexpr int pieces = 300;
    std::vector<standin::Piece> script;
    for (int i = 0; i < pieces; ++i) {
        script.push_back({standin::sse_data(ordered_json{{"type", "delta"}, {"text", "слово "}}),
                          std::chrono::milliseconds(3)});
    }
    server.set_route("POST", routes::STREAM, standin::Response::sse(script));

    // Reserved up front so that no reallocation delays a callback while it is being timed.
    std::vector<Clock::time_point> called;
    called.reserve(pieces);
    ServiceClient(server.url(), server.options().token)
        .stream_hintwell("вопрос", "bench", std::nullopt, std::nullopt,
                         [&](const std::string&) { called.push_back(Clock::now()); });
    const auto flushed = server.piece_times();
    // Times are paired by index, which holds only with one callback per piece; a single merged or
    // lost piece would shift every later pair. A mismatch returns -1 instead of a latency.
    if (flushed.size() != called.size() || called.size() != static_cast<std::size_t>(pieces)) {
        std::fprintf(stderr, "sse_piece_to_callback_ms: %zu pieces, %zu callbacks\n",
                     flushed.size(), called.size());
        return -1;
    }
    std::vector<double> latency;
    for (std::size_t i = 0; i < called.size(); ++i) {
        latency.push_back(
            std::chrono::duration<double, std::milli>(called[i] - flushed[i]).count());
    }
    // Only the middle element needs to be in its sorted place. With 300 values that is index 150,
    // the upper of the two middle ones.
    std::nth_element(latency.begin(), latency.begin() + latency.size() / 2, latency.end());
    return latency[latency.size() / 2];
}

}  // namespace

int main() {
    std::printf("BENCH sse_parse_mbps %.1f MB/s\n", sse_parse_mbps());
    std::printf("BENCH sse_piece_to_callback_ms %.3f ms\n", sse_piece_to_callback_ms());
    return 0;
}
