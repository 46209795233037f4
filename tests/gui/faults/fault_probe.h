// The window for the fault matrix: the internals the rows read, a hand-set
// clock (so the same transcript is never a repeat), and the roles dialog's
// widgets.
#pragma once

#include <algorithm>
#include <atomic>
#include <ostream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include "gui/dialog/dialog_probe.h"
#include "gui/window/window_probe.h"
#include "unit/listening/listening_time.h"

// Failures print the text, not its UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace hintwell::test {

class FaultProbe : private TestClock, public OverlayProbe {
  public:
    FaultProbe(const std::string& api_base, const std::string& token,
               std::optional<std::int64_t> chat_id)
        : OverlayProbe(api_base, token, chat_id, clock_parts()) {}

    // The clock, in seconds.
    std::atomic<double>& clock = *seconds;
};

// Keeps the event loop turning for this long.
inline void spin(int ms) {
    wait_for([] { return false; }, ms);
}

// Measures how long the GUI thread ever went without turning its event loop:
// a 10 ms timer that records the longest gap between its ticks.
class TickWatch {
  public:
    TickWatch() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
            ++ticks_;
        });
        clock_.start();
        timer_.start(10);
    }
    qint64 longest_gap_ms() const { return std::max(longest_, clock_.elapsed() - last_); }
    int ticks() const { return ticks_; }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    int ticks_ = 0;
};

}  // namespace hintwell::test
