// The clock of the listening rules. Steady: a wall clock set back would
// stretch the repeat window or a mute. The rules never read it themselves;
// whoever calls them passes the time in, so a test chooses it.
#pragma once

#include <chrono>

namespace hintwell {

using ListeningClock = std::chrono::steady_clock;
using ListeningTime = ListeningClock::time_point;

}  // namespace hintwell
