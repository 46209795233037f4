/*
 * Turns an RMS level into a ten-cell text bar and tells when that bar would look different.
 */
#include "listening/level_meter.h"

namespace hintwell {

int meter_bars(double rms) {
    const double scaled = rms * 50.0;
    // Compared before the cast, so a huge level never overflows the int; 0.13 gives 6.5, so six
    // bars.
    if (scaled >= METER_BARS)
        return METER_BARS;
    return scaled > 0.0 ? static_cast<int>(scaled) : 0;
}

std::string level_meter_text(double rms) {
    const int full = meter_bars(rms);
    std::string text = "Уровень: ";
    for (int i = 0; i < METER_BARS; ++i)
        text += i < full ? "\u2588" : "\u2591";
    return text;
}

bool MeterChanges::changed(double rms) {
    const int bars = meter_bars(rms);
    return shown_.exchange(bars) != bars;
}

}  // namespace hintwell
