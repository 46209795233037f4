// The level meter under the status line: ten bars for the RMS level of the
// latest audio block.
#pragma once

#include <atomic>
#include <string>

namespace hintwell {

inline constexpr int METER_BARS = 10;

// Full bars for a level: the whole part of rms × 50, within 0…10 (NaN: none).
int meter_bars(double rms);
// "Уровень: " and the full bars, then the empty ones.
std::string level_meter_text(double rms);

// Passes on only the levels that change the meter, so a steady level does not
// wake the window ten times a second for nothing. Safe on any thread.
class MeterChanges {
  public:
    // True when the level shows other bars than the last one passed on.
    bool changed(double rms);

  private:
    std::atomic<int> shown_{-1};
};

}  // namespace hintwell
