// Which utterances go to speech-to-text and which transcripts go on from
// there. Plain state without a lock of its own: ListeningSession holds its
// lock around each call, so every test and its update are one step.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "listening/clock.h"

namespace hintwell {

inline constexpr int STT_MAX_IN_FLIGHT = 3;
inline constexpr std::chrono::seconds STT_REPEAT_WINDOW{8};

enum class SttAdmission { admitted, muted, full };

// Transcriptions in flight: none start while muted, and at most
// STT_MAX_IN_FLIGHT run at once.
class SttSlots {
  public:
    // An admitted utterance takes a slot until release().
    SttAdmission admit(bool muted);
    // A transcription is over, or never ran; the count never goes below zero.
    void release();
    int in_flight() const { return in_flight_; }

  private:
    int in_flight_ = 0;
};

// Drops a transcript that repeats the last one to pass within
// STT_REPEAT_WINDOW of its passing. A drop does not restart the window; what
// passes becomes the text to compare with.
class RepeatFilter {
  public:
    bool pass(const std::string& text, ListeningTime now);
    const std::string& last_text() const { return last_text_; }
    // Absent until a transcript has passed.
    std::optional<ListeningTime> last_at() const { return last_at_; }

  private:
    std::string last_text_;
    std::optional<ListeningTime> last_at_;
};

}  // namespace hintwell
