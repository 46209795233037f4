/*
 * Measures how late a repeating timer fires on its own thread and logs the worst delay of each
 * period. The environment check creates the watch, whose constructor takes a first clock and
 * counter reading. Each beat then compares itself with the one before, keeps the figures of the
 * longest stall and, once ten seconds have passed, writes them with the heap's size and starts
 * afresh.
 */
#include "app/gui_watch.h"

#include <QTimer>

#include <algorithm>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#include <time.h>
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
    // The fields here are size_t; the older mallinfo has int fields, which wrap on large heaps.
    const struct mallinfo2 info = mallinfo2();
    // Blocks mapped directly from the system are counted in hblkhd, not in uordblks, so the two
    // are added.
    logger.info("heap " + std::to_string((info.uordblks + info.hblkhd) / 1024) + " KB in use, " +
                std::to_string(info.fordblks / 1024) + " KB held free");
#endif
}

}  // namespace

GuiWatch::GuiWatch(int beat_ms, QObject* parent)
    : QObject(parent), beat_ms_(beat_ms), timer_(new QTimer(this)) {
    // A coarse timer may drift by some percent of the interval, which would count as a stall.
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(beat_ms_);
    connect(timer_, &QTimer::timeout, this, [this] { beat(); });
    clock_.start();
    // The first beat subtracts these, so they must be read on the thread that runs the timer.
    last_times_ = thread_times();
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
    // Text that is no number leaves beat_ms at 0 and is refused here too.
    if (beat_ms < 1 || beat_ms > 1000) {
        logger.warning("HINTWELL_GUI_WATCH_MS must be 1 to 1000: no watch");
        return;
    }
    new GuiWatch(beat_ms, parent);
    logger.info("watching the GUI thread every " + std::to_string(beat_ms) + " ms");
}

GuiWatch::ThreadTimes GuiWatch::thread_times() {
    ThreadTimes t;
#if defined(__linux__)
    timespec cpu{};
    // Both calls report on the calling thread alone; if this one fails, cpu_us stays -1, meaning
    // unknown.
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
        t.cpu_us = static_cast<qint64>(cpu.tv_sec) * 1000000 + cpu.tv_nsec / 1000;
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        t.waits = usage.ru_nvcsw;
        t.preempted = usage.ru_nivcsw;
    }
#endif
    return t;
}

void GuiWatch::beat() {
    const qint64 now = clock_.elapsed();
    const ThreadTimes times = thread_times();
    // With a 50 ms beat, a last beat at 1000 and now at 1180, the stall is 130 ms, while the
    // counters cover all 180.
    const qint64 stall = now - last_ms_ - beat_ms_;
    if (stall > longest_ms_) {
        longest_ms_ = stall;
        longest_times_ = {times.cpu_us - last_times_.cpu_us, times.waits - last_times_.waits,
                          times.preempted - last_times_.preempted};
        // Two unknown readings would subtract to 0 and pass for a real figure.
        if (times.cpu_us < 0 || last_times_.cpu_us < 0)
            longest_times_.cpu_us = -1;
    }
    last_ms_ = now;
    last_times_ = times;
    // Checked on a beat, so a long stall stretches the period; the line gives its real length.
    if (now - period_start_ms_ >= REPORT_EVERY_MS) {
        std::string line = "longest stall " + std::to_string(std::max<qint64>(0, longest_ms_)) +
                           " ms in the last " + std::to_string((now - period_start_ms_) / 1000) +
                           " s";
        if (longest_ms_ > 0 && longest_times_.cpu_us >= 0)
            line += " (on the CPU " + std::to_string(longest_times_.cpu_us / 1000) +
                    " ms, waited " + std::to_string(longest_times_.waits) + " times, preempted " +
                    std::to_string(longest_times_.preempted) + " times)";
        logger.info(line);
        report_heap();
        longest_ms_ = 0;
        longest_times_ = {};
        period_start_ms_ = now;
    }
}

}  // namespace hintwell
