// Keeps Hintwell's windows out of screen capture: the main window, and every
// other top-level window the program opens (dialog, pop-ups, menus,
// tooltips) just before it shows.
#pragma once

#include <QObject>
#include <QString>

#include "platform/display_affinity.h"

class QWidget;

namespace hintwell {

class CaptureExclusionGuard final : public QObject {
  public:
    // Filters the whole application's events from now on.
    explicit CaptureExclusionGuard(QWidget* main_window,
                                   DisplayAffinityCalls calls = DisplayAffinityCalls::system());
    ~CaptureExclusionGuard() override;

    // Whether this system has the call at all; without it nothing is touched.
    bool available() const;

    // Applies `enabled` to the main window (creating its native window if
    // need be). Refused on the translucent (layered) window, the window is
    // redrawn opaque, with no layered style, and the setting applied again.
    CaptureExclusionResult apply(bool enabled);

    const CaptureExclusionResult& last() const { return last_; }
    QString last_text() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* main_;
    DisplayAffinityCalls calls_;
    CaptureExclusionResult last_;
};

}  // namespace hintwell
