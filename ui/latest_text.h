// Hands the newest text of a growing answer from a worker to the GUI thread,
// with at most one hand-over queued at a time. A stream that outpaces the
// window skips drafts in between instead of piling copies of an ever longer
// answer up in the event queue.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace hintwell {

class LatestText {
  public:
    // Keeps `text` as the newest. True when the caller is to queue a
    // hand-over: none is waiting to be taken.
    bool offer(const std::string& text) {
        std::lock_guard lock(mutex_);
        text_ = text;
        return !std::exchange(waiting_, true);
    }
    // The newest text; the next offer queues a hand-over again.
    std::string take() {
        std::lock_guard lock(mutex_);
        waiting_ = false;
        return std::exchange(text_, std::string());
    }

  private:
    std::mutex mutex_;
    std::string text_;
    bool waiting_ = false;
};

}  // namespace hintwell
