// The hint stream's reader: bytes in, events out. It splits server-sent
// events into lines the moment each line completes (CR, LF or CR LF, also
// when a CR LF pair is split between two chunks), decodes every "data:" line
// as one JSON event and keeps the full answer so far. No I/O: the caller
// feeds it whatever the connection delivers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/charset.h"

namespace hintwell {

using DeltaCallback = std::function<void(const std::string& full_text)>;
using DoneCallback = std::function<void(const nlohmann::json& event)>;
using ErrorCallback = std::function<void(const std::string& message)>;

class SseLineSplitter {
  public:
    // Calls on_line(std::string_view) for each line that `chunk` completes.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line);
    // The last line, when the stream ended without a line end.
    template <class OnLine>
    void finish(OnLine&& on_line);

    std::size_t pending_bytes() const { return partial_.size(); }

  private:
    std::string partial_;
    bool after_cr_ = false;  // the previous chunk ended with CR; a leading LF belongs to it
};

class HintStreamReader {
  public:
    explicit HintStreamReader(DeltaCallback on_delta = {}, DoneCallback on_done = {},
                              ErrorCallback on_error = {}, Charset charset = Charset::Utf8);

    // Handles every line the bytes complete. Throws HintwellApiError after an
    // "error" event (on_error has run by then), and lets a callback's exception
    // through; after either the reader is finished.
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
            partial_.append(chunk.substr(i));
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
            on_line(chunk.substr(i, j - i));
        } else {
            partial_.append(chunk.substr(i, j - i));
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
