// The mute hotkey (Ctrl+Space held) as a state machine: off, or on with or
// without a release seen. The mute outlasts the release of the keys by
// PAUSE_GRACE, and holding them again within it keeps the mute as it is.
// Plain state without a lock of its own: ListeningSession holds its lock
// around each call, since its workers read muted().
#pragma once

#include <chrono>
#include <optional>

#include "listening/clock.h"

namespace hintwell {

inline constexpr std::chrono::milliseconds PAUSE_GRACE{350};

enum class MuteChange { none, begin, end };

class MuteMachine {
  public:
    // One poll of the keys: whether the mute should begin or end now. Not
    // listening, or the hotkey switched off, ends a mute; keys held begin one
    // (or keep it); the first poll that sees them released starts the grace,
    // and a poll at or after its end ends the mute. The change itself is
    // made by begin() or end().
    MuteChange poll(bool listening, bool enabled, bool keys_held, ListeningTime now);
    // False when the mute had begun already.
    bool begin();
    // False when there was no mute.
    bool end();

    bool muted() const { return muted_; }
    // When a released mute ends; absent while no release has been seen.
    std::optional<ListeningTime> grace_until() const { return grace_until_; }

  private:
    bool muted_ = false;
    std::optional<ListeningTime> grace_until_;
};

}  // namespace hintwell
