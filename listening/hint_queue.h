// The hint stream's queue: one stream at a time; transcripts that arrive
// while it runs, or during a mute, wait as one pending text. Plain state
// without a lock of its own: ListeningSession holds its lock around each call,
// so two transcripts finishing at once never start two streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hintwell {

enum class StreamRequest { start, queued, refused };

// The numbers of the utterances a text came from, kept beside it so that the
// log can say what became of each one.
using UtteranceIds = std::vector<std::uint64_t>;

// The pending text after `text` joins it: the old text, one blank and the
// new one, trimmed; the new text alone when nothing is pending.
std::string merged_transcript(const std::optional<std::string>& pending, const std::string& text);

class HintQueue {
  public:
    // A trimmed, non-empty transcript asks for a hint. While a stream runs it
    // joins the pending text (queued); otherwise it is refused when signed
    // out, or its stream starts and the queue is busy until finish().
    StreamRequest request(const std::string& transcript, bool signed_in,
                          const UtteranceIds& ids = {});
    // Joins the pending text; a blank text changes nothing.
    void queue(const std::string& text, const UtteranceIds& ids = {});
    // The running stream has ended: the queue is free, and the pending text
    // is taken as the follow-up to send. With auto-request off it is dropped;
    // while muted it stays pending for the mute's end.
    std::optional<std::string> finish(bool auto_ask, bool muted);
    // A mute has ended: the pending text to send now, taken. Nothing, and the
    // pending text stays, while a stream runs (its end sends it), with
    // auto-request off, or when it is blank.
    std::optional<std::string> take_after_unmute(bool auto_ask);

    bool busy() const { return busy_; }
    const std::optional<std::string>& pending() const { return pending_; }
    // The utterances of the running stream, and of the pending text.
    const UtteranceIds& running_ids() const { return running_ids_; }
    const UtteranceIds& pending_ids() const { return pending_ids_; }

  private:
    bool busy_ = false;
    std::optional<std::string> pending_;
    UtteranceIds running_ids_;
    UtteranceIds pending_ids_;
};

}  // namespace hintwell
