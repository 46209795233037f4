// A heartbeat on the GUI thread for long runs: how late its timer fires is
// how long the thread was busy elsewhere. Off unless HINTWELL_GUI_WATCH_MS
// names the beat; then a line every ten seconds gives the longest stall, and
// one what the heap holds (where the C library tells). Where the system
// tells, the stall line also says how much of it the thread spent on the
// CPU and how often it waited or was preempted meanwhile: our own work
// against a blocking call or a machine with no core to spare.
#pragma once

#include <QElapsedTimer>
#include <QObject>

class QTimer;

namespace hintwell {

class GuiWatch : public QObject {
  public:
    GuiWatch(int beat_ms, QObject* parent);
    // One from the environment, or none when it asks for none.
    static void start_from_env(QObject* parent);

  private:
    void beat();

    int beat_ms_;
    QTimer* timer_;
    QElapsedTimer clock_;
    qint64 last_ms_ = 0;
    qint64 period_start_ms_ = 0;
    qint64 longest_ms_ = 0;
    // The thread's own counters at the last beat, and over the longest
    // stall of this period.
    struct ThreadTimes {
        qint64 cpu_us = -1;
        long waits = 0;
        long preempted = 0;
    };
    static ThreadTimes thread_times();
    ThreadTimes last_times_;
    ThreadTimes longest_times_;
};

}  // namespace hintwell
