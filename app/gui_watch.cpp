#include "app/gui_watch.h"

#include <QTimer>

#include <algorithm>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/env.h"
#include "common/log.h"

namespace hintwell {
namespace {

constexpr Logger logger{"gui"};
constexpr qint64 REPORT_EVERY_MS = 10000;

// What the heap holds: in use, and free but kept by the allocator. Private
// memory alone does not tell the two apart.
void report_heap() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 info = mallinfo2();
    logger.info("heap " + std::to_string((info.uordblks + info.hblkhd) / 1024) + " KB in use, " +
                std::to_string(info.fordblks / 1024) + " KB held free");
#endif
}

}  // namespace

GuiWatch::GuiWatch(int beat_ms, QObject* parent)
    : QObject(parent), beat_ms_(beat_ms), timer_(new QTimer(this)) {
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(beat_ms_);
    connect(timer_, &QTimer::timeout, this, [this] { beat(); });
    clock_.start();
    timer_->start();
}

void GuiWatch::start_from_env(QObject* parent) {
    const auto value = get_env_nonempty("HINTWELL_GUI_WATCH_MS");
    if (!value)
        return;
    int beat_ms = 0;
    try {
        beat_ms = std::stoi(*value);
    } catch (...) {
    }
    if (beat_ms < 1 || beat_ms > 1000) {
        logger.warning("HINTWELL_GUI_WATCH_MS must be 1 to 1000: no watch");
        return;
    }
    new GuiWatch(beat_ms, parent);
    logger.info("watching the GUI thread every " + std::to_string(beat_ms) + " ms");
}

void GuiWatch::beat() {
    const qint64 now = clock_.elapsed();
    longest_ms_ = std::max(longest_ms_, now - last_ms_ - beat_ms_);
    last_ms_ = now;
    if (now - period_start_ms_ >= REPORT_EVERY_MS) {
        logger.info("longest stall " + std::to_string(std::max<qint64>(0, longest_ms_)) +
                    " ms in the last " + std::to_string((now - period_start_ms_) / 1000) + " s");
        report_heap();
        longest_ms_ = 0;
        period_start_ms_ = now;
    }
}

}  // namespace hintwell
