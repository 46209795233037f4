/*
 * Decides when a transcript starts a hint stream and when it waits, merged into one pending text.
 * A start marks the queue busy until finish, which hands back the pending text without marking it
 * busy again; only the next accepted request does that.
 */
#include "listening/hint_queue.h"

#include <utility>

#include "common/text.h"

namespace hintwell {

std::string merged_transcript(const std::optional<std::string>& pending, const std::string& text) {
    return pending ? trim(*pending + " " + text) : text;
}

StreamRequest HintQueue::request(const std::string& transcript, bool signed_in,
                                 const UtteranceIds& ids) {
    // Busy is tested before sign-in, so text arriving during a stream is queued even when signed
    // out.
    if (busy_) {
        pending_ = merged_transcript(pending_, transcript);
        pending_ids_.insert(pending_ids_.end(), ids.begin(), ids.end());
        return StreamRequest::queued;
    }
    if (!signed_in)
        return StreamRequest::refused;
    busy_ = true;
    running_ids_ = ids;
    return StreamRequest::start;
}

void HintQueue::queue(const std::string& text, const UtteranceIds& ids) {
    const std::string trimmed = trim(text);
    if (trimmed.empty())
        return;
    pending_ = merged_transcript(pending_, trimmed);
    pending_ids_.insert(pending_ids_.end(), ids.begin(), ids.end());
}

std::optional<std::string> HintQueue::finish(bool auto_ask, bool muted) {
    busy_ = false;
    running_ids_.clear();
    // The exchange empties pending_ up front, so the drop path below has only the ids left to
    // clear.
    std::optional<std::string> pending = std::exchange(pending_, std::nullopt);
    if (!pending || pending->empty() || !auto_ask) {
        pending_ids_.clear();
        return std::nullopt;
    }
    // The text goes back and its ids were not cleared, so both wait together for the mute to end.
    if (muted) {
        pending_ = std::move(pending);
        return std::nullopt;
    }
    pending_ids_.clear();
    return pending;
}

std::optional<std::string> HintQueue::take_after_unmute(bool auto_ask) {
    std::string pending = pending_ ? trim(*pending_) : std::string();
    if (pending.empty() || !auto_ask || busy_)
        return std::nullopt;
    pending_.reset();
    pending_ids_.clear();
    return pending;
}

}  // namespace hintwell
