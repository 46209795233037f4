// A stand-in of the Hintwell service on 127.0.0.1, for tests, demos and
// development. Out of the box it answers every endpoint plausibly (sign-in
// with a six-digit code, models, settings, own roles kept in memory, a
// transcription with credits computed from the WAV header, a hint stream that
// drips bullets); a test scripts only the routes it changes, and reads back
// every request the server received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hintwell::standin {

using Clock = std::chrono::steady_clock;
using Header = std::pair<std::string, std::string>;
using std::chrono::milliseconds;

// One piece of a body that is written in pieces (chunked).
struct Piece {
    std::string bytes;
    milliseconds delay{0};  // waited before the piece is written
    // Written this many times over (each after the delay); 0: until the
    // client hangs up, as a service that never stops talking.
    std::size_t repeat = 1;
};

// A scripted answer.
struct Response {
    int status = 200;
    std::string content_type = "application/json";  // empty: no Content-Type header
    std::vector<Header> headers;
    std::string body;
    // Waits this long (or until the server stops) before answering at all.
    milliseconds stall{0};
    // When non-empty the body is written piece by piece instead of `body`.
    std::vector<Piece> pieces;
    // After the pieces, close the connection without ending the body.
    bool drop_after_pieces = false;
    // When set, `body` is announced whole (Content-Length) but only its first
    // this many bytes are written before the connection is closed.
    std::optional<std::size_t> cut_after_bytes;

    static Response json(const nlohmann::ordered_json& value, int status = 200);
    // Any bytes, e.g. malformed JSON or text that is not UTF-8.
    static Response text(std::string body, int status = 200,
                         std::string content_type = "text/plain; charset=utf-8");
    static Response redirect(const std::string& location, int status = 302);
    static Response stalled(milliseconds how_long);
    static Response sse(std::vector<Piece> pieces, bool drop_after_pieces = false);
    // `body` announced whole, cut off after `after_bytes` bytes.
    static Response cut(std::string body, std::size_t after_bytes, int status = 200,
                        std::string content_type = "application/json");
};

// "data: {json}\n\n", one server-sent event.
std::string sse_data(const nlohmann::ordered_json& event);

struct FormPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;    // percent-decoded
    std::string target;  // as sent (query and percent-encoding kept)
    std::vector<Header> headers;
    std::string body;             // empty for multipart requests
    std::vector<FormPart> parts;  // multipart parts in the order they came
    Clock::time_point received;

    bool has_header(std::string_view name) const;
    std::string header(std::string_view name) const;  // empty when missing
    // The body as JSON with its member order; a discarded value when it is not JSON.
    nlohmann::ordered_json json() const;
};

// Failures on a schedule, for long runs. Transcriptions and hint streams are
// each numbered from 1 in the order they arrive; whether one fails depends
// only on the seed and its number, so a run can be repeated.
struct FaultPlan {
    std::uint64_t seed = 0;
    double stt_error = 0.0;    // share of transcriptions answered with a 5xx
    double stream_cut = 0.0;   // share of hint streams cut off after their first pieces
    double stream_slow = 0.0;  // share of hint streams that wait `slow_for` before answering
    milliseconds slow_for{0};
    // This transcription finds the balance empty (402); the next one finds it
    // topped up again. 0: never.
    std::size_t no_credits_at = 0;
    // This transcription finds the token revoked (401), as every request
    // does until the next sign-in. 0: never.
    std::size_t sign_out_at = 0;
};

// What a scheduled failure did to one answer ("none" when nothing).
enum class Fault { none, stt_error, stream_cut, stream_slow, no_credits, signed_out };
std::string_view to_string(Fault fault);

struct Options {
    int port = 0;  // 0: any free port
    // Both set: HTTPS with this certificate chain and key (PEM files).
    std::string cert_file;
    std::string key_file;
    std::string code = "123456";          // the sign-in code that works
    std::string token = "standin-token";  // the bearer token it hands out and accepts
    std::string transcript = "Расскажите о себе и о самом интересном проекте за последний год.";
    std::string hint;  // what the hint stream answers; empty: default_hint_text()
    std::int64_t chat_id = 100200300;
    double credits = 150.0;       // one credit per started second of audio
    milliseconds drip_delay{40};  // between pieces of the default hint stream
    bool log_requests = false;    // "METHOD path status" lines on standard error
    // How long a connection may wait for its next request; zero: one request
    // per connection.
    std::chrono::seconds keep_alive{0};

    std::optional<FaultPlan> faults;
    // Each transcript ends in " №{n}", n its transcription's number, and each
    // hint names the numbers found in its question ("Ответ на №3 №4"), so
    // that a run can match answers to questions.
    bool numbered_transcripts = false;
    // When set, one JSON object per answered request is appended to this file
    // (see README.md).
    std::string request_log;
    // False: uploaded files are not kept with the recorded requests (a long
    // run would hold every WAV).
    bool keep_uploads = true;
};

class StandinServer {
  public:
    // Starts listening on 127.0.0.1; throws std::runtime_error when it cannot.
    explicit StandinServer(Options options = {});
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    // False where the stand-in was built without TLS (the MinGW-w64 build).
    static bool supports_https();

    // Stops at once, also releasing stalled answers and streams. Idempotent.
    void stop();
    // Ends every stall and piece delay under way now: those answers go on as
    // scripted, as a slow service that finally answers. Later ones wait again.
    void release_stalls();
    // How many stalls and piece delays are waiting right now.
    std::size_t stalled() const;

    std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."
    int port() const;
    const Options& options() const { return options_; }

    // ---- scripting ----
    // Answers `method path` (path without query, percent-decoded) with this
    // response from now on, instead of the default behaviour.
    void set_route(const std::string& method, const std::string& path, Response response);
    // Answers the next matching request only; queued answers come first.
    void queue_route(const std::string& method, const std::string& path, Response response);
    using Handler = std::function<Response(const RecordedRequest&)>;
    void set_handler(const std::string& method, const std::string& path, Handler handler);
    void clear_route(const std::string& method, const std::string& path);
    void reset_routes();
    // The hint stream answers with these events ("data:" lines), each after `delay`.
    void set_stream(const std::vector<nlohmann::ordered_json>& events,
                    milliseconds delay = milliseconds{0});

    // ---- what was received ----
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    std::size_t hit_count() const;
    // Waits until at least index + 1 requests for `path` have arrived.
    std::optional<RecordedRequest> wait_for_request(const std::string& path, milliseconds timeout,
                                                    std::size_t index = 0) const;
    void clear_requests();
    // When each piece of the most recent piecewise answer started to be written
    // to the socket.
    std::vector<Clock::time_point> piece_times() const;

    // ---- account state of the default behaviour ----
    double credits() const;
    void set_credits(double credits);
    std::vector<nlohmann::ordered_json> own_roles() const;

  private:
    struct Impl;
    Options options_;
    std::unique_ptr<Impl> impl_;
};

// The hint the default stream sends, and its pieces.
std::string default_hint_text();
std::vector<std::string> split_into_pieces(std::string_view text);

// Duration in seconds of a PCM WAV file, from its header; absent when the
// bytes are not a usable RIFF/WAVE file.
std::optional<double> wav_duration_seconds(std::string_view wav);

}  // namespace hintwell::standin
