#include "tools/standin/standin_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "client/routes.h"
#include "common/number_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/uuid.h"

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with this macro, Clang through __has_feature. The nested #if below
// keeps a compiler without __has_feature from having to parse the call.
#define HINTWELL_STANDIN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HINTWELL_STANDIN_TSAN 1
#endif
#endif
#if defined(HINTWELL_STANDIN_TSAN)
// cpp-httplib comes as a shared library built without ThreadSanitizer: its
// function-local statics are read through guards the sanitizer cannot see, so
// it reports races inside the library that are not there.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace hintwell::standin {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* SSE_TYPE = "text/event-stream; charset=utf-8";
// Enforced by roles_route() and published by roles_block(). The refusal messages in roles_route()
// spell out 5 and 40 as text, so they must change together with these two constants.
constexpr int ROLES_MAX = 5;
constexpr int ROLE_TITLE_MAX = 40;
// Applies to the system prompt in the settings, measured with utf8_length after trimming, so
// Cyrillic letters do not count twice.
constexpr int PROMPT_MAX_LEN = 8000;

const char* const DEFAULT_PROMPT =
    "Ты — помощник на собеседовании. Отвечай коротко, списком из двух-четырёх пунктов. "
    "Фразы, которые стоит сказать вслух, бери в «ёлочки». Код — в блоках ```.";
const char* const NEW_ROLE_PROMPT =
    "Опиши профессию, уровень и стек: под них будут подсказки на собеседовании.";

// Header names are compared this way because HTTP ignores their case. Only A to Z are folded ('A'
// is 65, plus 32 gives 'a', 97), so the result does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    // The Windows function takes the destination first, the POSIX one takes it last.
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Setters and answer() both build their keys here, which is what makes them meet. The match is
// exact: the method's case counts, and there are no patterns.
std::string route_key(const std::string& method, const std::string& path) {
    return method + " " + path;
}

// Pseudo-headers that cpp-httplib adds to what the client sent.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// A member's text, or `fallback` when it is missing or not a string.
std::string string_member(const json& object, const char* key, const std::string& fallback) {
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Builds the error body {"detail": message} that the default behaviour uses for its refusals.
Response detail(int status, const std::string& message) {
    return Response::json(json{{"detail", message}}, status);
}

// A number in [0, 1) that depends only on its three inputs (splitmix64).
double draw(std::uint64_t seed, std::uint64_t stream, std::uint64_t n) {
    // Both multipliers are odd, so distinct values of n, or of stream, stay distinct after the
    // multiplication. The steps below then spread the difference over all 64 bits.
    std::uint64_t x = seed ^ (stream * 0x9E3779B97F4A7C15ull) ^ (n * 0xD1B54A32D192ED03ull);
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The
    // largest result is 1 - 2^-53, so the test draw < rate always succeeds for rate 1 and never
    // for rate 0.
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

// Gives each kind of fault its own sequence, so that a cut and a slow answer for the same n are
// drawn apart. Changing a value changes which requests fail under an existing seed.
enum : std::uint64_t { DRAW_STT = 1, DRAW_CUT = 2, DRAW_SLOW = 3 };

// The numbers "№{n}" that a question holds, in order ("№3 №4"); "" when none.
std::string question_numbers(std::string_view text) {
    // The sign takes several bytes in UTF-8, so the digits are looked for MARK.size() bytes
    // further on and not at the next byte.
    static constexpr std::string_view MARK = "№";
    std::string out;
    for (std::size_t at = text.find(MARK); at != std::string_view::npos;
         at = text.find(MARK, at + MARK.size())) {
        std::size_t end = at + MARK.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // A sign without digits is passed over: "№3, № and №41" gives "№3 №41".
        if (end == at + MARK.size())
            continue;
        if (!out.empty())
            out += ' ';
        out += text.substr(at, end - at);
    }
    return out;
}

// What one answer was, for the request log.
struct Answered {
    // transcribe() and stream() fill this in while they build their response, and log_answer()
    // reads it afterwards. A scripted response leaves the defaults, so its log line has fault
    // "none" and no number.
    Fault fault = Fault::none;
    std::size_t number = 0;  // the transcription's or the stream's number
    std::optional<double> wav_seconds;
    std::string transcript;  // a transcription's answer
    std::string question;    // a stream's question
};

}  // namespace

// ---- Response and helpers ----------------------------------------------------

Response Response::json(const nlohmann::ordered_json& value, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    // Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
    // handler would throw.
    r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response Response::redirect(const std::string& location, int status) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.headers.emplace_back("Location", location);
    r.body = "moved to " + location;
    return r;
}

Response Response::cut(std::string body, std::size_t after_bytes, int status,
                       std::string content_type) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    // Clamped to the body's length, so that send() cannot read past its end.
    r.cut_after_bytes = std::min(after_bytes, r.body.size());
    return r;
}

Response Response::stalled(milliseconds how_long) {
    // Once the stall is over, or release_stalls() has ended it, the client gets an empty JSON
    // object. If the server stops first, send() answers 503 instead.
    Response r = Response::json(nlohmann::ordered_json::object());
    r.stall = how_long;
    return r;
}

Response Response::sse(std::vector<Piece> pieces, bool drop_after_pieces) {
    Response r;
    r.content_type = SSE_TYPE;
    // The body stays empty, since send() writes the pieces itself. With an empty list send() takes
    // its plain-body path, and drop_after_pieces has no effect.
    r.pieces = std::move(pieces);
    r.drop_after_pieces = drop_after_pieces;
    return r;
}

// JSON escapes line breaks inside strings and the dump is not indented, so the event fits on one
// "data:" line. The blank line after it is what ends an event for the client.
std::string sse_data(const nlohmann::ordered_json& event) {
    return "data: " + event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "\n\n";
}

bool RecordedRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return ascii_iequals(h.first, name); });
}

// Returns the first match when a header is repeated. A missing header and an empty one both give
// ""; has_header() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name))
            return value;
    }
    return {};
}

nlohmann::ordered_json RecordedRequest::json() const {
    // With exceptions off, a malformed body gives a discarded value, for which is_object() and the
    // like are false.
    return nlohmann::ordered_json::parse(body, nullptr, false);
}

std::string default_hint_text() {
    return "- Начните с опыта: «Я пять лет пишу бэкенд на C++ и Python, последние два — "
           "в команде платежей»\n"
           "- Проект: «Я перевёл уведомления на очередь и снизил задержку с секунд до "
           "сотни миллисекунд»\n"
           "- Результат в цифрах: «Число жалоб на задержки упало втрое»\n"
           "- В конце спросите: «Какие задачи сейчас самые важные для команды?»";
}

// Joining the pieces gives the text back unchanged, because separators stay at the end of their
// piece. Cuts fall only after a space or a line feed, so a UTF-8 character is never split.
std::vector<std::string> split_into_pieces(std::string_view text) {
    // Two words or so per piece, like a model's tokens arriving.
    std::vector<std::string> pieces;
    std::string current;
    int words = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        current.push_back(text[i]);
        if (text[i] == ' ' || text[i] == '\n') {
            // A line feed closes the piece even after one word: "a b c\nd" becomes "a b ", "c\n"
            // and "d".
            if (++words == 2 || text[i] == '\n') {
                pieces.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is emptied before it is used
                // again.
                current.clear();
                words = 0;
            }
        }
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

// Walks the RIFF chunks, takes the byte rate from "fmt " and divides the size of "data" by it. The
// result is empty when the header is wrong, when "data" comes before "fmt ", or when there is no
// "data" at all.
std::optional<double> wav_duration_seconds(std::string_view wav) {
    // WAV numbers are little-endian and are put together byte by byte, so the host's byte order
    // does not matter. The cast to unsigned char keeps bytes from 0x80 up from turning negative.
    // Callers check the bounds first.
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(wav[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(wav[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
    };
    if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
        return std::nullopt;
    }
    std::optional<double> bytes_per_second;
    std::size_t pos = 12;
    // A chunk header is four bytes of id and four of size; fewer than eight bytes left over end
    // the walk.
    while (pos + 8 <= wav.size()) {
        const std::string_view id = wav.substr(pos, 4);
        const std::uint32_t size = u32(pos + 4);
        const std::size_t body = pos + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > wav.size())
                return std::nullopt;
            const unsigned format = u16(body);
            const unsigned channels = u16(body + 2);
            const std::uint32_t rate = u32(body + 4);
            const unsigned bits = u16(body + 14);
            // Accepts plain PCM (1) and the extensible format tag (0xFFFE). Refusing zeros here
            // also keeps the division by bytes_per_second below from dividing by zero.
            if ((format != 1 && format != 0xFFFE) || channels == 0 || rate == 0 || bits == 0) {
                return std::nullopt;
            }
            // Mono 16-bit sound at 44100 Hz gives 44100 * 1 * 16 / 8 = 88200 bytes a second, so
            // 207680 bytes of data last about 2.35 s.
            bytes_per_second = static_cast<double>(rate) * channels * bits / 8.0;
        } else if (id == "data") {
            if (!bytes_per_second)
                return std::nullopt;
            const std::size_t available = wav.size() - body;
            // The declared size can be larger than what was uploaded, so only the bytes really
            // present are counted.
            const std::size_t data = std::min<std::size_t>(size, available);
            return static_cast<double>(data) / *bytes_per_second;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk of size 5
        // moves the position on by 6.
        pos = body + size + (size & 1u);
    }
    return std::nullopt;
}

namespace {

// "PCM 1 ch 16 bit 44100 Hz 2.35 s 207724 bytes" for the request log; what
// was wrong otherwise.
std::string describe_wav(std::string_view wav) {
    // The fields below are read at fixed offsets, so "fmt " must be the first chunk. 36 bytes are
    // 12 of RIFF header, 8 of chunk header and 16 of format; the last read takes bytes 34 and 35.
    if (wav.size() < 36 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE" ||
        wav.substr(12, 4) != "fmt ") {
        return "not a RIFF/WAVE file, " + std::to_string(wav.size()) + " bytes";
    }
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(wav[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(wav[at + 1])) << 8;
    };
    const unsigned format = u16(20);
    const unsigned channels = u16(22);
    const unsigned rate = u16(24) | u16(26) << 16;
    const unsigned bits = u16(34);
    char line[160];
    const auto duration = wav_duration_seconds(wav);
    // A duration that could not be measured is shown as zero. The temporary string from fixed_text
    // lives until the whole call has ended, so its c_str() stays valid, and snprintf cuts a long
    // line off at the buffer's end.
    std::snprintf(line, sizeof line, "%s %u ch %u bit %u Hz %s s %zu bytes",
                  format == 1 ? "PCM" : "format", channels, bits, rate,
                  fixed_text(duration.value_or(0.0), 2).c_str(), wav.size());
    return line;
}

}  // namespace

// ---- the server ----------------------------------------------------------------

struct StandinServer::Impl {
    explicit Impl(const Options& options) : options(options), credits(options.credits) {}

    // Only a reference is kept, to the options_ member of the StandinServer that owns this Impl,
    // so options_ has to outlive it.
    const Options& options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Lets the constructor and stop() give up waiting for a server whose loop ended early. The
    // listening thread sets it without the mutex, hence the atomic.
    std::atomic<bool> finished{false};  // the accept loop has ended
    int port = 0;
    bool https = false;

    // Guards the mutable state below, except the atomic token_revoked. It is not recursive:
    // pause(), log_answer() and the public accessors take it themselves and must not be called
    // while it is held.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request arrived, or stop()
    bool stopping = false;
    // A counter and not a flag: a pause compares it with the value at its own start, so a release
    // ends the pauses under way and leaves later ones alone.
    std::uint64_t releases = 0;  // release_stalls() calls so far
    std::size_t pausing = 0;     // pauses under way
    std::vector<RecordedRequest> log;
    std::map<std::string, Response> routes;
    std::map<std::string, std::deque<Response>> queued;
    std::map<std::string, Handler> handlers;
    std::vector<Clock::time_point> piece_times;

    // Account state of the default behaviour.
    double credits;
    std::string output_mode = "replace_memory";
    std::optional<std::string> custom_prompt;
    json targets = json{{"desktop", true}, {"web", true}, {"telegram", true}};
    std::string roles_storage = "desktop";
    std::vector<json> roles;

    // The fault plan's state and the request log.
    std::size_t transcriptions = 0;
    std::size_t streams = 0;
    std::size_t answered = 0;
    // Atomic because authorized() reads it without the mutex. The sign-out fault sets it, and a
    // successful sign-in clears it.
    std::atomic<bool> token_revoked{false};
    std::ofstream request_log;
    Clock::time_point started = Clock::now();

    // Waits, unless the server stops or the stalls are released first; false
    // when it stopped.
    bool pause(milliseconds how_long) {
        // Without a delay this returns true even when the server is stopping, and takes no lock.
        if (how_long.count() <= 0)
            return true;
        std::unique_lock lock(mutex);
        const std::uint64_t seen = releases;
        ++pausing;
        // Waiting gives up the mutex, so other requests go on meanwhile. New requests notify the
        // same condition variable; the predicate sends the pause back to sleep for those.
        changed.wait_for(lock, how_long, [&] { return stopping || releases != seen; });
        --pausing;
        // Running out of time and being released both count as success; only stop() gives false.
        return !stopping;
    }

    void serve(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader);
    Response answer(const RecordedRequest& request, Answered& answered);
    Response default_answer(const RecordedRequest& request, Answered& answered);
    void send(const Response& response, httplib::Response& res);
    void log_answer(const RecordedRequest& request, const Response& response,
                    const Answered& answered);

    bool authorized(const RecordedRequest& request) const {
        return !token_revoked.load() &&
               request.header("Authorization") == "Bearer " + options.token;
    }
    json roles_block() const;
    json settings() const;
    Response transcribe(const RecordedRequest& request, Answered& answered);
    Response stream(const RecordedRequest& request, Answered& answered);
    Response roles_route(const RecordedRequest& request);
};

void StandinServer::Impl::serve(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* reader) {
    RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    for (const auto& [name, value] : req.headers) {
        // Leaves the recorded headers as the client sent them.
        if (!is_pseudo_header(name))
            request.headers.emplace_back(name, value);
    }
    // The methods registered with a content reader do not have their body in req.body; it has to
    // be pulled here. GET comes without a reader.
    if (reader) {
        if (req.is_multipart_form_data()) {
            (*reader)(
                [&](const httplib::MultipartFormData& part) {
                    // Opens a new part with empty content. The second callback may run many times
                    // for one part, and its data belongs to the part opened last.
                    request.parts.push_back({part.name, part.filename, part.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    if (!request.parts.empty())
                        request.parts.back().content.append(data, n);
                    return true;
                });
        } else {
            (*reader)([&](const char* data, std::size_t n) {
                request.body.append(data, n);
                return true;
            });
        }
    } else {
        request.body = req.body;
    }
    // Taken after the body has been read, so a slow upload is not seen as received until its last
    // byte.
    request.received = Clock::now();
    {
        std::lock_guard lock(mutex);
        log.push_back(request);
        if (!options.keep_uploads) {
            // Drops the content from the recorded copy only. The local request keeps it, because
            // transcribe() still has to measure the WAV.
            for (auto& part : log.back().parts)
                part.content = std::string();
        }
    }
    // Comes before the answer is built, so wait_for_request() can return while the response to
    // that same request is still stalled.
    changed.notify_all();
    Answered answered;
    const Response response = answer(request, answered);
    // Written before send(), so the line is in the file before the client has the response, and
    // before any stall begins.
    log_answer(request, response, answered);
    send(response, res);
}

void StandinServer::Impl::log_answer(const RecordedRequest& request, const Response& response,
                                     const Answered& answered) {
    std::lock_guard lock(mutex);
    // this-> is needed because the parameter of the same name hides the counter. It counts with no
    // log file open as well, and it numbers requests in the order they were answered, which may
    // differ from the order of arrival.
    ++this->answered;
    if (!request_log.is_open())
        return;
    json line{{"n", this->answered},
              {"ms", std::chrono::duration_cast<milliseconds>(request.received - started).count()},
              {"method", request.method},
              {"path", request.path},
              {"status", response.status},
              {"fault", to_string(answered.fault)}};
    if (answered.number > 0)
        line["number"] = answered.number;
    // Rounded to milliseconds: 2.35465 becomes 2355 / 1000 = 2.355.
    if (answered.wav_seconds)
        line["wav_seconds"] = std::round(*answered.wav_seconds * 1000.0) / 1000.0;
    if (!answered.transcript.empty())
        line["transcript"] = answered.transcript;
    if (!answered.question.empty())
        line["question"] = answered.question;
    // Flushed line by line, so that a program following the file sees each entry without waiting
    // for the server to end.
    request_log << line.dump() << '\n' << std::flush;
}

// Looks for a queued response first, then a fixed route, then a handler, and falls back to the
// default behaviour. Scripted answers therefore skip the token check, which sits in
// default_answer(). When a queue runs empty, the fixed route for the same key takes over again.
Response StandinServer::Impl::answer(const RecordedRequest& request, Answered& answered) {
    const std::string key = route_key(request.method, request.path);
    Handler handler;
    {
        std::lock_guard lock(mutex);
        if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
            Response r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        if (auto it = routes.find(key); it != routes.end())
            return it->second;
        if (auto it = handlers.find(key); it != handlers.end())
            handler = it->second;
    }
    // Called on a copy after the mutex has been released, so a handler may itself call
    // set_route(), requests() and other methods that lock.
    if (handler)
        return handler(request);
    return default_answer(request, answered);
}

void StandinServer::Impl::send(const Response& response, httplib::Response& res) {
    // The stall comes before the status and headers are set, so the client sees nothing at all
    // until it ends.
    if (!pause(response.stall)) {
        res.status = 503;
        return;
    }
    res.status = response.status;
    for (const auto& [name, value] : response.headers)
        res.set_header(name, value);
    if (!response.content_type.empty())
        res.set_header("Content-Type", response.content_type);
    if (response.cut_after_bytes) {
        // Announces the whole body, writes its start and hangs up.
        res.set_content_provider(
            response.body.size(),
            response.content_type.empty() ? "application/octet-stream" : response.content_type,
            [body = response.body, cut = *response.cut_after_bytes](std::size_t offset, std::size_t,
                                                                    httplib::DataSink& sink) {
                // Returning false tells httplib to give up on the connection, so both paths end it
                // short of the announced length.
                if (offset < cut && !sink.write(body.data() + offset, cut - offset))
                    return false;
                return false;
            });
        return;
    }
    if (response.pieces.empty()) {
        res.body = response.body;
        return;
    }
    {
        std::lock_guard lock(mutex);
        // Starts afresh for each response sent in pieces, so piece_times() speaks of the latest
        // one. Two such streams running at once would mix their times.
        piece_times.clear();
    }
    const std::string type =
        response.content_type.empty() ? "application/octet-stream" : response.content_type;
    // Chunked, because the total length is not announced. The pieces are copied into the provider
    // since it runs after send() has returned.
    res.set_chunked_content_provider(
        type, [this, pieces = response.pieces, drop = response.drop_after_pieces](
                  std::size_t, httplib::DataSink& sink) {
            for (const Piece& piece : pieces) {
                // A repeat of 0 sends the piece without end, until the server stops or a write
                // fails.
                for (std::size_t n = 0; piece.repeat == 0 || n < piece.repeat; ++n) {
                    if (!pause(piece.delay))
                        return false;
                    // The time is taken just before the write but stored only after it succeeded,
                    // so a failed piece leaves no entry.
                    const auto flushed = Clock::now();
                    if (!sink.write(piece.bytes.data(), piece.bytes.size()))
                        return false;
                    // Held to the end of this round only. The next pause() locks the same mutex
                    // and would deadlock if this lock were still there.
                    std::lock_guard lock(mutex);
                    piece_times.push_back(flushed);
                }
            }
            if (drop)
                return false;  // closes the connection mid-body
            // Writes the closing chunk, by which the client knows the body is complete. The drop
            // path above leaves it out.
            sink.done();
            return true;
        });
}

// Reads roles and roles_storage without locking, so the caller must hold the mutex. The same goes
// for settings(), which calls this.
json StandinServer::Impl::roles_block() const {
    return json{{"custom", roles},
                {"limits",
                 {{"max_custom_roles", ROLES_MAX},
                  {"name_max", ROLE_TITLE_MAX},
                  {"prompt_max_words", 800},
                  {"prompt_max_chars", 5000}}},
                {"new_role_default_prompt", NEW_ROLE_PROMPT},
                {"roles_storage", roles_storage}};
}

json StandinServer::Impl::settings() const {
    return json{{"modes", json::array({{{"key", "append_memory"}, {"label", "Дополнять память"}},
                                       {{"key", "replace_memory"}, {"label", "Заменять память"}},
                                       {{"key", "no_memory"}, {"label", "Без памяти"}}})},
                {"output_mode", output_mode},
                {"system_prompt", custom_prompt.value_or(DEFAULT_PROMPT)},
                {"default_prompt", DEFAULT_PROMPT},
                {"is_custom_prompt", custom_prompt.has_value()},
                {"prompt_max_len", PROMPT_MAX_LEN},
                {"targets", targets},
                {"roles", roles_block()},
                {"roles_storage", roles_storage}};
}

Response StandinServer::Impl::default_answer(const RecordedRequest& request, Answered& answered) {
    const std::string& method = request.method;
    const std::string& path = request.path;

    if (method == "POST" && path == routes::AUTH_VERIFY) {
        const json body = json::parse(request.body, nullptr, false);
        // value() throws on anything but an object, so that is checked first. A missing code
        // becomes null and fails the string test below.
        const json code = body.is_object() ? body.value("code", json()) : json();
        if (code.is_string() && code.get<std::string>() == options.code) {
            // Signing in again lifts the sign-out fault. The token handed out is the same as
            // before.
            token_revoked = false;
            return Response::json(json{{"token", options.token}, {"chat_id", options.chat_id}});
        }
        return detail(401, "Неверный или просроченный код");
    }
    // Needs no token, and leaves the current one valid.
    if (method == "POST" && path == routes::AUTH_LOGOUT)
        return Response::json(json{{"ok", true}});

    // The routes below need the token, so an unknown path gives 401 without it and 404 with it.
    if (!authorized(request))
        return detail(401, "Not authenticated");

    if (method == "GET" && path == routes::AUTH_ME) {
        std::lock_guard lock(mutex);
        return Response::json(json{{"chat_id", options.chat_id}, {"remaining_tokens", credits}});
    }
    if (method == "GET" && path == routes::MODELS) {
        return Response::json(json{
            {"models",
             json::array({{{"key", "gpt_54"}, {"display_name", "GPT-5.4"}, {"api_type", "openai"}},
                          {{"key", "gpt_54_mini"},
                           {"display_name", "GPT-5.4 mini"},
                           {"api_type", "openai"}},
                          {{"key", "claude_sonnet"},
                           {"display_name", "Claude Sonnet"},
                           {"api_type", "anthropic"}},
                          {{"key", "deepseek_chat"}, {"display_name", "DeepSeek Chat"}}})},
            {"preferred_model_key", "gpt_54"},
            {"default_model_key", "gpt_54"}});
    }
    if (path == routes::SETTINGS) {
        // Held for the whole branch, so the settings sent back after a PUT cannot contain another
        // request's change made halfway through.
        std::lock_guard lock(mutex);
        if (method == "GET")
            return Response::json(settings());
        if (method != "PUT")
            return detail(405, "Method Not Allowed");
        const json body = json::parse(request.body, nullptr, false);
        if (!body.is_object())
            return detail(422, "Ожидался JSON-объект");
        // Fields that are absent keep their value. contains() has to come first because operator[]
        // on a const object must not be given a missing key.
        if (body.contains("output_mode")) {
            const json& mode = body["output_mode"];
            if (!mode.is_string() ||
                (mode != "append_memory" && mode != "replace_memory" && mode != "no_memory")) {
                return detail(422, "Неизвестный режим ответа");
            }
            output_mode = mode.get<std::string>();
        }
        // A reset wins over a system_prompt sent in the same request. Anything but the boolean
        // true is not a reset.
        if (body.contains("reset_prompt") && body["reset_prompt"] == true) {
            custom_prompt.reset();
        } else if (body.contains("system_prompt")) {
            const json& prompt = body["system_prompt"];
            if (!prompt.is_string())
                return detail(422, "system_prompt должен быть строкой");
            const std::string text = trim(prompt.get<std::string>());
            if (utf8_length(text) > PROMPT_MAX_LEN)
                return detail(422, "Промпт слишком длинный");
            // Saving blank text or the default text counts as having no custom prompt, so
            // is_custom_prompt turns false.
            if (text.empty() || text == DEFAULT_PROMPT) {
                custom_prompt.reset();
            } else {
                custom_prompt = text;
            }
        }
        if (body.contains("targets")) {
            const json& t = body["targets"];
            if (!t.is_object())
                return detail(422, "targets должен быть объектом");
            // A target that is not mentioned keeps its value, one with a non-boolean value is
            // switched off, and unknown names are ignored.
            for (const char* key : {"desktop", "web", "telegram"}) {
                if (t.contains(key))
                    targets[key] = t[key].is_boolean() && t[key].get<bool>();
            }
        }
        if (body.contains("roles_storage")) {
            const json& s = body["roles_storage"];
            // " API " becomes "api" after trimming and lowering; every other value, whatever its
            // type, selects "desktop".
            roles_storage =
                s.is_string() && to_lower(trim(s.get<std::string>())) == "api" ? "api" : "desktop";
        }
        return Response::json(settings());
    }
    // Single roles are matched on the raw target and not on the path, so that roles_route() gets
    // the id with its escapes still in place.
    if (path == routes::ROLES || starts_with(request.target, routes::ROLE_PREFIX)) {
        return roles_route(request);
    }
    if (method == "POST" && path == routes::CLEAR) {
        return Response::json(json{{"ok", true}});
    }
    if (method == "POST" && path == routes::TRANSCRIBE)
        return transcribe(request, answered);
    if (method == "POST" && path == routes::STREAM)
        return stream(request, answered);
    return detail(404, "Not Found");
}

Response StandinServer::Impl::roles_route(const RecordedRequest& request) {
    // Held throughout, which keeps the iterator found below valid until the role is changed or
    // erased.
    std::lock_guard lock(mutex);
    const std::string& method = request.method;
    if (request.path == routes::ROLES && request.target.find('?') == std::string::npos) {
        if (method == "GET")
            return Response::json(json{{"roles", roles_block()}});
        if (method != "POST")
            return detail(405, "Method Not Allowed");
        const json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("title") || !body["title"].is_string()) {
            return detail(422, "Нужно название роли");
        }
        // Trimmed before it is measured, so a title of spaces counts as empty and outer spaces do
        // not use up the limit.
        const std::string title = trim(body["title"].get<std::string>());
        if (title.empty() || utf8_length(title) > ROLE_TITLE_MAX) {
            return detail(422, "Название роли: от 1 до 40 символов");
        }
        // Checked after the title, so a bad title gives 422 even when the list is full.
        if (static_cast<int>(roles.size()) >= ROLES_MAX) {
            return detail(400, "Лимит своих ролей: 5");
        }
        std::string prompt = NEW_ROLE_PROMPT;
        if (body.contains("prompt") && body["prompt"].is_string())
            prompt = body["prompt"];
        const std::string now = utc_now();
        // The id holds a colon, which clients may escape in the URL; the decoding below turns
        // "custom%3A" back into "custom:".
        json role = {{"id", "custom:" + uuid4_hex()},
                     {"title", title},
                     {"prompt", prompt},
                     {"builtin", false},
                     {"is_default", false},
                     {"created_at", now},
                     {"updated_at", now}};
        roles.push_back(role);
        return Response::json(json{{"role", role}, {"roles", roles_block()}});
    }
    // "/api/hintwell/roles/{id}": the id is exactly one encoded segment.
    std::string segment = request.target.substr(std::string_view(routes::ROLE_PREFIX).size());
    // Looks at the text before decoding, so an escaped slash stays part of the id while a plain
    // one is refused.
    if (segment.empty() || segment.find_first_of("/?") != std::string::npos) {
        return detail(404, "Not Found");
    }
    // The false leaves "+" as it is, since it stands for a space only in form data.
    const std::string id = httplib::detail::decode_url(segment, false);
    const auto it =
        std::find_if(roles.begin(), roles.end(), [&](const json& r) { return r["id"] == id; });
    if (it == roles.end())
        return detail(404, "Роль не найдена");
    if (method == "DELETE") {
        roles.erase(it);
        return Response::json(json{{"roles", roles_block()}});
    }
    if (method != "PUT")
        return detail(405, "Method Not Allowed");
    // A role is changed field by field: a title that is present must pass the same checks as on
    // creation, a prompt that is not a string is ignored, and updated_at moves even if nothing
    // else did.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return detail(422, "Ожидался JSON-объект");
    if (body.contains("title")) {
        if (!body["title"].is_string())
            return detail(422, "Нужно название роли");
        const std::string title = trim(body["title"].get<std::string>());
        if (title.empty() || utf8_length(title) > ROLE_TITLE_MAX) {
            return detail(422, "Название роли: от 1 до 40 символов");
        }
        (*it)["title"] = title;
    }
    if (body.contains("prompt") && body["prompt"].is_string())
        (*it)["prompt"] = body["prompt"];
    (*it)["updated_at"] = utc_now();
    return Response::json(json{{"roles", roles_block()}});
}

Response StandinServer::Impl::transcribe(const RecordedRequest& request, Answered& answered) {
    const auto file = std::find_if(request.parts.begin(), request.parts.end(),
                                   [](const FormPart& p) { return p.name == "file"; });
    if (file == request.parts.end())
        return detail(422, "Нет файла");
    const auto duration = wav_duration_seconds(file->content);
    answered.wav_seconds = duration;
    // Logged before the WAV check, so a refused upload is described as well.
    if (options.log_requests) {
        std::cerr << "upload " << file->filename << ": " << describe_wav(file->content)
                  << std::endl;
    }
    if (!duration)
        return detail(400, "Файл не является WAV (RIFF/WAVE, PCM)");
    // Whole seconds are charged, rounded up, and at least one: 2.35 s costs 3, 0.2 s costs 1.
    const double charged = std::max(1.0, std::ceil(*duration));
    // Held to the end, so that two uploads at once cannot share a number or both spend the same
    // credits.
    std::lock_guard lock(mutex);
    // Counts uploads whose duration could be read, including those that fail below.
    const std::size_t n = ++transcriptions;
    answered.number = n;
    if (const auto& plan = options.faults) {
        // Numbers start at 1, so a position of 0 never matches. The fixed positions come before
        // the random draw, and the faults return before credits are charged.
        if (n == plan->sign_out_at) {
            answered.fault = Fault::signed_out;
            token_revoked = true;
            return detail(401, "Not authenticated");
        }
        if (n == plan->no_credits_at) {
            answered.fault = Fault::no_credits;
            // Reports 0 remaining without touching the real balance, so the next upload can
            // succeed again.
            return Response::json(json{{"detail",
                                        {{"message", "Недостаточно токенов для STT"},
                                         {"required", charged},
                                         {"remaining_tokens", 0}}}},
                                  402);
        }
        if (draw(plan->seed, DRAW_STT, n) < plan->stt_error) {
            answered.fault = Fault::stt_error;
            // The gateway's and the service's own failures, in turn.
            static constexpr int STATUSES[] = {502, 500, 503};
            // The status follows the upload's number: 3 gives 502, 4 gives 500 and 5 gives 503.
            return detail(STATUSES[n % 3], "Сервис распознавания временно недоступен");
        }
    }
    // Compares with the rounded charge: a balance of 2.5 does not cover 2.35 s, which costs 3.
    if (credits < charged) {
        return Response::json(json{{"detail",
                                    {{"message", "Недостаточно токенов для STT"},
                                     {"required", charged},
                                     {"remaining_tokens", credits}}}},
                              402);
    }
    credits -= charged;
    answered.transcript = options.transcript;
    // Puts the upload's number into the text. When the client sends that text on as a question,
    // stream() finds the number there and repeats it in the hint, so an answer can be matched to
    // its upload.
    if (options.numbered_transcripts)
        answered.transcript += " №" + std::to_string(n);
    return Response::json(json{{"text", answered.transcript},
                               {"charged_credits", charged},
                               {"duration_seconds", std::round(*duration * 100.0) / 100.0},
                               {"remaining_tokens", credits}});
}

Response StandinServer::Impl::stream(const RecordedRequest& request, Answered& answered) {
    const json body = json::parse(request.body, nullptr, false);
    // The tests run from left to right, so the value is read as a string only once it is known to
    // be there and to be one.
    if (!body.is_object() || !body.contains("transcript") || !body["transcript"].is_string() ||
        trim(body["transcript"].get<std::string>()).empty()) {
        return detail(422, "Нужен transcript");
    }
    answered.question = body["transcript"].get<std::string>();
    const std::string model = string_member(body, "model_key", "gpt_54");
    std::vector<Piece> pieces;
    // The session event goes out without a delay; the drip starts with the first delta.
    pieces.push_back(
        {sse_data(json{{"type", "session"}, {"session_id", string_member(body, "session_id", "")}}),
         milliseconds{0}});
    std::string hint = options.hint.empty() ? default_hint_text() : options.hint;
    if (options.numbered_transcripts) {
        if (const std::string numbers = question_numbers(answered.question); !numbers.empty())
            hint += "\n\nОтвет на " + numbers;
    }
    // The deltas joined together equal the text of the closing "done" event, since both come from
    // the same hint.
    for (const std::string& piece : split_into_pieces(hint)) {
        pieces.push_back({sse_data(json{{"type", "delta"}, {"text", piece}}), options.drip_delay});
    }
    pieces.push_back({sse_data(json{{"type", "done"},
                                    {"text", hint},
                                    {"model_name", model == "gpt_54" ? "GPT-5.4" : model}}),
                      options.drip_delay});
    std::size_t n = 0;
    {
        // Locked just for the counter; everything else here is local or read-only. Requests
        // refused with 422 above get no number.
        std::lock_guard lock(mutex);
        n = ++streams;
    }
    answered.number = n;
    if (const auto& plan = options.faults) {
        if (draw(plan->seed, DRAW_CUT, n) < plan->stream_cut) {
            // The session and the first pieces, then the connection is lost.
            answered.fault = Fault::stream_cut;
            // Keeps three pieces at most, and one fewer than there are, so that "done" is never
            // sent. A one-word hint makes session, delta and done, and the first two remain.
            pieces.resize(std::min<std::size_t>(pieces.size() - 1, 3));
            return Response::sse(std::move(pieces), /*drop_after_pieces=*/true);
        }
        // Drawn only when the stream was not cut. The stall delays the whole response, which then
        // arrives complete.
        if (draw(plan->seed, DRAW_SLOW, n) < plan->stream_slow) {
            answered.fault = Fault::stream_slow;
            Response slow = Response::sse(std::move(pieces));
            slow.stall = plan->slow_for;
            return slow;
        }
    }
    return Response::sse(std::move(pieces));
}

// These names appear as "fault" in the request log. The switch has no default, so compilers can
// warn about a new enumerator; the last return covers values outside the enumeration.
std::string_view to_string(Fault fault) {
    switch (fault) {
        case Fault::none:
            return "none";
        case Fault::stt_error:
            return "stt_error";
        case Fault::stream_cut:
            return "stream_cut";
        case Fault::stream_slow:
            return "stream_slow";
        case Fault::no_credits:
            return "no_credits";
        case Fault::signed_out:
            return "signed_out";
    }
    return "none";
}

bool StandinServer::supports_https() {
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
    return true;
#else
    return false;
#endif
}

// Each failure is thrown before the thread is started. If the constructor threw later, the
// destructor would not run and nothing would join the thread.
StandinServer::StandinServer(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
    Impl& impl = *impl_;
    // Either file alone is enough to choose TLS, so a missing half is reported as an error instead
    // of falling back to plain HTTP.
    if (!options_.cert_file.empty() || !options_.key_file.empty()) {
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
        auto tls = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(),
                                                        options_.key_file.c_str());
        if (!tls->is_valid()) {
            throw std::runtime_error("cannot load the TLS certificate or key");
        }
        impl.server = std::move(tls);
        impl.https = true;
#else
        throw std::runtime_error("this build of the stand-in has no TLS");
#endif
    } else {
        impl.server = std::make_unique<httplib::Server>();
    }
    if (!options_.request_log.empty()) {
        // Appends, so the lines of earlier runs stay, while "n" starts again at 1.
        impl.request_log.open(options_.request_log, std::ios::app);
        if (!impl.request_log)
            throw std::runtime_error("cannot open the request log " + options_.request_log);
    }
    httplib::Server& server = *impl.server;
    // httplib takes ownership of the pool. A stalled or dripping response occupies one of the
    // eight threads for as long as it lasts, so with eight of them under way further requests have
    // to wait.
    server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // Sends small pieces at once and does not gather them, which would blur the drip's timing.
    server.set_tcp_nodelay(true);
    if (options_.keep_alive.count() > 0) {
        server.set_keep_alive_max_count(1000);
        server.set_keep_alive_timeout(options_.keep_alive.count());
    } else {
        // One request per connection: the server closes it after the answer.
        server.set_keep_alive_max_count(1);
    }
    server.set_read_timeout(5, 0);
    // 64 * 2^20 bytes, that is 64 MiB.
    server.set_payload_max_length(64u << 20);

    // Captures the Impl on the heap and no local of this constructor, so the handlers stay usable
    // after it returns. They end before the Impl does, because stop() joins the thread.
    const auto plain = [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.serve(req, res, nullptr);
    };
    const auto with_reader = [&impl](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
        impl.serve(req, res, &reader);
    };
    server.Get(".*", plain);
    server.Post(".*", with_reader);
    server.Put(".*", with_reader);
    server.Patch(".*", with_reader);
    server.Delete(".*", with_reader);
    // An exception from a handler becomes a 500 with the same "detail" shape as other errors. One
    // that does not derive from std::exception keeps the general message.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            std::string message = "internal error";
            try {
                if (error)
                    std::rethrow_exception(error);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content(json{{"detail", message}}.dump(), "application/json");
        });
    if (options_.log_requests) {
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::cerr << req.method << ' ' << req.path << ' ' << res.status << std::endl;
        });
    }

    const char* host = "127.0.0.1";
    if (options_.port == 0) {
        // The system picks a free port, and a value that is not positive means that binding
        // failed.
        impl.port = server.bind_to_any_port(host);
        if (impl.port <= 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
    } else {
        if (!server.bind_to_port(host, options_.port)) {
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
        }
        impl.port = options_.port;
    }
    impl.thread = std::thread([&impl] {
        impl.server->listen_after_bind();
        // Set whether the loop was stopped or failed by itself, so nobody waits for a server that
        // will never run.
        impl.finished = true;
    });
    // Waits up to about five seconds until the server is running, so a caller can connect as soon
    // as the constructor returns. A loop that has already ended cuts the wait short.
    for (int i = 0; i < 5000 && !server.is_running() && !impl.finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

StandinServer::~StandinServer() {
    stop();
}

void StandinServer::stop() {
    // Once joined, the thread is no longer joinable, so a later call, such as the destructor's,
    // returns here.
    if (!impl_ || !impl_->thread.joinable())
        return;
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex, so a pause cannot test the flag, miss the notification and then
        // sleep its full time.
        impl_->stopping = true;
    }
    // Wakes the pauses before the server is told to stop: its loop waits for the worker threads,
    // and a long stall would hold them up.
    impl_->changed.notify_all();
    // stop() does nothing before the accept loop runs, and must be called
    // only once while it runs.
    while (!impl_->finished.load()) {
        if (impl_->server->is_running()) {
            impl_->server->stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->thread.join();
}

void StandinServer::release_stalls() {
    {
        std::lock_guard lock(impl_->mutex);
        // Ends the wait under way in each response, be it a stall or the delay before a piece. The
        // next piece waits its normal time again.
        ++impl_->releases;
    }
    impl_->changed.notify_all();
}

std::size_t StandinServer::stalled() const {
    std::lock_guard lock(impl_->mutex);
    // Counts responses waiting between pieces as well as those stalled before their first byte.
    return impl_->pausing;
}

std::string StandinServer::url() const {
    return std::string(impl_->https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

int StandinServer::port() const {
    // Needs no lock, since the port is set in the constructor before the thread starts.
    return impl_->port;
}

void StandinServer::set_route(const std::string& method, const std::string& path,
                              Response response) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier response for the same key and stays in force until it is cleared.
    impl_->routes[route_key(method, path)] = std::move(response);
}

void StandinServer::queue_route(const std::string& method, const std::string& path,
                                Response response) {
    std::lock_guard lock(impl_->mutex);
    // Each queued response is used once, in the order added, and goes ahead of a fixed route.
    impl_->queued[route_key(method, path)].push_back(std::move(response));
}

void StandinServer::set_handler(const std::string& method, const std::string& path,
                                Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[route_key(method, path)] = std::move(handler);
}

// Removes all three kinds of script for the key, so the default behaviour answers again.
void StandinServer::clear_route(const std::string& method, const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    const std::string key = route_key(method, path);
    impl_->routes.erase(key);
    impl_->queued.erase(key);
    impl_->handlers.erase(key);
}

// Affects the scripts only; credits, settings, roles and the recorded requests stay.
void StandinServer::reset_routes() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
    impl_->queued.clear();
    impl_->handlers.clear();
}

void StandinServer::set_stream(const std::vector<nlohmann::ordered_json>& events,
                               milliseconds delay) {
    std::vector<Piece> pieces;
    for (const auto& event : events)
        pieces.push_back({sse_data(event), delay});
    // Installed as a fixed route, so it answers without a token or a body check, and repeats for
    // each request until it is cleared.
    set_route("POST", routes::STREAM, Response::sse(std::move(pieces)));
}

std::vector<RecordedRequest> StandinServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, which the caller can read while new requests keep arriving.
    return impl_->log;
}

std::vector<RecordedRequest> StandinServer::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log) {
        if (r.path == path)
            out.push_back(r);
    }
    return out;
}

std::size_t StandinServer::hit_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

// Index counts from 0 among the requests for this path, so 1 waits for the second. A request
// already recorded is found at once; on a timeout or stop() the result is empty.
std::optional<RecordedRequest> StandinServer::wait_for_request(const std::string& path,
                                                               milliseconds timeout,
                                                               std::size_t index) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<RecordedRequest> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& r : impl_->log) {
            // seen grows only when the path matches, because && skips the right side otherwise.
            // The count starts over on each wake-up, since the log is searched from its beginning.
            if (r.path == path && seen++ == index) {
                found = r;
                return true;
            }
        }
        return impl_->stopping;
    });
    return found;
}

void StandinServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    // Makes wait_for_request() count from 0 again. The numbers of transcriptions, streams and log
    // lines go on.
    impl_->log.clear();
}

std::vector<Clock::time_point> StandinServer::piece_times() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->piece_times;
}

double StandinServer::credits() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->credits;
}

void StandinServer::set_credits(double credits) {
    std::lock_guard lock(impl_->mutex);
    // Takes effect with the next upload and the next account query; no check is made on the value.
    impl_->credits = credits;
}

std::vector<nlohmann::ordered_json> StandinServer::own_roles() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->roles;
}

}  // namespace hintwell::standin
