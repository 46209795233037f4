// The window's sign-in and settings internals for the tests, plus a record of
// what its workers reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include "gui/window/window_probe.h"

namespace hintwell::test {

class AuthProbe : public OverlayProbe {
  public:
    using OverlayProbe::OverlayProbe;
    using OverlayWindow::_login;
    using OverlayWindow::_logout;
    using OverlayWindow::_set_models;
    using OverlayWindow::_set_output_modes;
};

inline QStringList pane_lines(const OverlayWindow& w, QTextEdit* pane) {
    (void)w;
    return pane->toPlainText().split(QChar('\n'), Qt::SkipEmptyParts);
}

// Holds a stand-in handler until the test opens it (or ten seconds pass), so a
// test can listen to the window before its start-up worker reports.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace hintwell::test
