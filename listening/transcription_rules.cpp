/*
 * Limits transcriptions by count and by repetition; only an admitted result takes a slot to
 * release().
 */
#include "listening/transcription_rules.h"

namespace hintwell {

SttAdmission SttSlots::admit(bool muted) {
    if (muted)
        return SttAdmission::muted;
    if (in_flight_ >= STT_MAX_IN_FLIGHT)
        return SttAdmission::full;
    ++in_flight_;
    return SttAdmission::admitted;
}

void SttSlots::release() {
    if (in_flight_ > 0)
        --in_flight_;
}

bool RepeatFilter::pass(const std::string& text, ListeningTime now) {
    // The same text passed at 0 s is dropped at 7 s but passes at 8 s.
    if (last_at_ && text == last_text_ && now - *last_at_ < STT_REPEAT_WINDOW)
        return false;
    last_text_ = text;
    last_at_ = now;
    return true;
}

}  // namespace hintwell
