/*
 * Turns polls of the mute keys into changes; poll() itself moves only the grace deadline, so
 * muted_ stays as it was until the caller acts on the answer through begin() or end().
 */
#include "listening/mute.h"

namespace hintwell {

MuteChange MuteMachine::poll(bool listening, bool enabled, bool keys_held, ListeningTime now) {
    if (!listening || !enabled)
        return muted_ ? MuteChange::end : MuteChange::none;
    if (keys_held) {
        grace_until_.reset();
        return muted_ ? MuteChange::none : MuteChange::begin;
    }
    if (!muted_)
        return MuteChange::none;
    // Set once per release: first seen released at 1000 ms, the mute ends from 1350 ms on.
    if (!grace_until_) {
        grace_until_ = now + PAUSE_GRACE;
        return MuteChange::none;
    }
    return now >= *grace_until_ ? MuteChange::end : MuteChange::none;
}

bool MuteMachine::begin() {
    if (muted_)
        return false;
    muted_ = true;
    grace_until_.reset();
    return true;
}

bool MuteMachine::end() {
    if (!muted_)
        return false;
    muted_ = false;
    grace_until_.reset();
    return true;
}

}  // namespace hintwell
