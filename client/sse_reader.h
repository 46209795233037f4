// The hint stream's reader: bytes in, events out. It splits server-sent
// events into lines the moment each line completes (CR, LF or CR LF, also
// when a CR LF pair is split between two chunks), decodes every "data:" line
// as one JSON event and keeps the full answer so far. No I/O: the caller
// feeds it whatever the connection delivers. A line longer than 1 MiB, or an
// answer that grows past 16 MiB, ends the stream with a BadAnswer error;
// the answer up to then stays.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/answers.h"
#include "client/charset.h"
#include "client/errors.h"

namespace hintwell {

using DeltaCallback = std::function<void(const std::string& full_text)>;
using DoneCallback = std::function<void(const nlohmann::json& event)>;
using ErrorCallback = std::function<void(const std::string& message)>;

class SseLineSplitter {
  public:
    explicit SseLineSplitter(std::size_t max_line_bytes = SSE_LINE_MAX_BYTES)
        : max_line_(max_line_bytes) {}

    // Calls on_line(std::string_view) for each line that `chunk` completes.
    // Throws a BadAnswer error when a line outgrows the limit (its bytes
    // so far are dropped).
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line);
    // The last line, when the stream ended without a line end.
    template <class OnLine>
    void finish(OnLine&& on_line);

    std::size_t pending_bytes() const { return partial_.size(); }

  private:
    void hold(std::string_view piece);  // appends to the line in progress
    void check_length(std::size_t bytes);

    std::string partial_;
    std::size_t max_line_;
    bool after_cr_ = false;  // the previous chunk ended with CR; a leading LF belongs to it
};

inline void SseLineSplitter::check_length(std::size_t bytes) {
    if (bytes > max_line_) {
        std::string().swap(partial_);
        throw HintwellApiError(ErrorKind::BadAnswer, SSE_LINE_TOO_LONG_MESSAGE);
    }
}

inline void SseLineSplitter::hold(std::string_view piece) {
    check_length(partial_.size() + piece.size());
    partial_.append(piece);
}

class HintStreamReader {
  public:
    explicit HintStreamReader(DeltaCallback on_delta = {}, DoneCallback on_done = {},
                              ErrorCallback on_error = {}, Charset charset = Charset::Utf8);

    // Handles every line the bytes complete. Throws a refusal after an
    // "error" event (on_error has run by then), a BadAnswer error for a line
    // or an answer beyond the limits, and lets a callback's exception through;
    // after any of them the reader is finished.
    void feed(std::string_view bytes);
    // End of stream: handles a last line that had no line end.
    void finish();

    void handle_line(std::string_view line);
    void handle_event(const nlohmann::json& event);

    // The full answer so far.
    const std::string& text() const { return text_; }

  private:
    SseLineSplitter splitter_;
    DeltaCallback on_delta_;
    DoneCallback on_done_;
    ErrorCallback on_error_;
    Charset charset_;
    std::string text_;
};

template <class OnLine>
void SseLineSplitter::feed(std::string_view chunk, OnLine&& on_line) {
    std::size_t i = 0;
    const std::size_t n = chunk.size();
    if (after_cr_ && n > 0) {
        after_cr_ = false;
        if (chunk[0] == '\n')
            i = 1;
    }
    while (i < n) {
        std::size_t j = i;
        while (j < n && chunk[j] != '\n' && chunk[j] != '\r')
            ++j;
        if (j == n) {
            hold(chunk.substr(i));
            return;
        }
        const bool cr = chunk[j] == '\r';
        std::size_t next = j + 1;
        if (cr) {
            if (next < n) {
                if (chunk[next] == '\n')
                    ++next;
            } else {
                after_cr_ = true;
            }
        }
        if (partial_.empty()) {
            check_length(j - i);
            on_line(chunk.substr(i, j - i));
        } else {
            hold(chunk.substr(i, j - i));
            std::string line;
            line.swap(partial_);
            on_line(std::string_view(line));
        }
        i = next;
    }
}

template <class OnLine>
void SseLineSplitter::finish(OnLine&& on_line) {
    after_cr_ = false;
    if (partial_.empty())
        return;
    std::string line;
    line.swap(partial_);
    on_line(std::string_view(line));
}

}  // namespace hintwell
