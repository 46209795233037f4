// The hint stream reader fed the same bytes in arbitrary chunks.
//
// Input: one byte choosing the charset, one byte giving how many chunk sizes
// follow, those sizes (0 feeds an empty chunk), then the stream itself. The
// chunked run must see exactly the lines, events and error of a run that gets
// the whole stream at once, and those lines must match a plain reference split.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client/answers.h"
#include "client/errors.h"
#include "client/sse_reader.h"
#include "common/utf8.h"
#include "fuzz_input.h"

namespace {

using namespace hintwell;
using hintwell::fuzz::FuzzInput;

constexpr Charset CHARSETS[] = {Charset::Utf8,        Charset::Ascii,       Charset::Latin1,
                                Charset::Windows1251, Charset::Windows1252, Charset::Koi8R};

// Feeds `stream` in chunks of the given sizes, cycling through them.
template <class Feed>
void feed_chunked(std::string_view stream, const std::vector<std::size_t>& sizes, Feed&& feed) {
    std::size_t pos = 0, k = 0;
    while (pos < stream.size()) {
        const std::size_t n = sizes[k++ % sizes.size()];
        feed(stream.substr(pos, n));
        pos += n;
    }
}

// CR, LF and CR LF each end a line; a last line without an end still counts.
std::vector<std::string> reference_lines(std::string_view stream) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const char c = stream[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n')
                ++i;
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> split_lines(std::string_view stream,
                                     const std::vector<std::size_t>* sizes) {
    SseLineSplitter splitter;
    std::vector<std::string> lines;
    const auto on_line = [&](std::string_view line) {
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, line);
        lines.emplace_back(line);
    };
    if (sizes) {
        feed_chunked(stream, *sizes,
                     [&](std::string_view chunk) { splitter.feed(chunk, on_line); });
    } else {
        splitter.feed(stream, on_line);
    }
    splitter.finish(on_line);
    FUZZ_CHECK(splitter.pending_bytes() == 0);
    return lines;
}

// Everything a reader reported, in order.
struct ReaderRun {
    std::vector<std::string> events;
    std::optional<std::string> error;
    std::optional<int> error_code;
    std::string text;

    bool operator==(const ReaderRun&) const = default;
};

ReaderRun read_stream(std::string_view stream, Charset charset,
                      const std::vector<std::size_t>* sizes) {
    ReaderRun run;
    HintStreamReader reader(
        [&](const std::string& full) { run.events.push_back("delta:" + full); },
        [&](const nlohmann::json& event) {
            run.events.push_back(
                "done:" + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        },
        [&](const std::string& message) { run.events.push_back("error:" + message); }, charset);
    try {
        if (sizes) {
            feed_chunked(stream, *sizes, [&](std::string_view chunk) { reader.feed(chunk); });
        } else {
            reader.feed(stream);
        }
        reader.finish();
    } catch (const HintwellApiError& e) {
        if (!e.refused())
            throw;
        run.error = e.what();
        run.error_code = e.code;
    }
    run.text = reader.text();
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hintwell::fuzz::silence_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const Charset charset = CHARSETS[input.byte() % std::size(CHARSETS)];
    const std::size_t count = input.byte() % 8 + 1;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < count; ++i)
        sizes.push_back(input.byte());
    if (std::all_of(sizes.begin(), sizes.end(), [](std::size_t n) { return n == 0; }))
        sizes[0] = 1;
    const std::string_view stream = input.rest();

    const auto whole_lines = split_lines(stream, nullptr);
    FUZZ_CHECK(whole_lines == reference_lines(stream));
    FUZZ_CHECK(split_lines(stream, &sizes) == whole_lines);

    const ReaderRun whole = read_stream(stream, charset, nullptr);
    FUZZ_CHECK(read_stream(stream, charset, &sizes) == whole);
    FUZZ_CHECK(utf8_is_valid(whole.text), whole.text);
    if (whole.error) {
        FUZZ_CHECK(utf8_is_valid(*whole.error), *whole.error);
        FUZZ_CHECK(utf8_length(*whole.error) <= ERROR_BODY_MAX_CHARS);
    }
    return 0;
}
