#include "listening/hint_queue.h"

#include <utility>

#include "common/text.h"

namespace hintwell {

std::string merged_transcript(const std::optional<std::string>& pending, const std::string& text) {
    return pending ? trim(*pending + " " + text) : text;
}

StreamRequest HintQueue::request(const std::string& transcript, bool signed_in) {
    if (busy_) {
        pending_ = merged_transcript(pending_, transcript);
        return StreamRequest::queued;
    }
    if (!signed_in)
        return StreamRequest::refused;
    busy_ = true;
    return StreamRequest::start;
}

void HintQueue::queue(const std::string& text) {
    const std::string trimmed = trim(text);
    if (!trimmed.empty())
        pending_ = merged_transcript(pending_, trimmed);
}

std::optional<std::string> HintQueue::finish(bool auto_ask, bool muted) {
    busy_ = false;
    std::optional<std::string> pending = std::exchange(pending_, std::nullopt);
    if (!pending || pending->empty() || !auto_ask)
        return std::nullopt;
    if (muted) {
        pending_ = std::move(pending);
        return std::nullopt;
    }
    return pending;
}

std::optional<std::string> HintQueue::take_after_unmute(bool auto_ask) {
    std::string pending = pending_ ? trim(*pending_) : std::string();
    if (pending.empty() || !auto_ask || busy_)
        return std::nullopt;
    pending_.reset();
    return pending;
}

}  // namespace hintwell
