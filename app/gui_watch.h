// A heartbeat on the GUI thread for long runs: how late its timer fires is
// how long the thread was busy elsewhere. Off unless HINTWELL_GUI_WATCH_MS
// names the beat; then a line every ten seconds gives the longest stall, and
// one what the heap holds (where the C library tells).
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
};

}  // namespace hintwell
