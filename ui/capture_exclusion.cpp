#include "ui/capture_exclusion.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QWidget>

#include "common/log.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// The panel's own colour: the opaque window's corners outside the rounded
// panel show it instead of black.
const QColor PANEL_COLOUR(18, 22, 28);

// QWidget::destroy is protected; its member pointer, named through a
// derived class, calls it on any widget.
struct NativeWindowAccess : QWidget {
    static void destroy_native(QWidget* w) {
        void (QWidget::*destroy_fn)(bool, bool) = &NativeWindowAccess::destroy;
        (w->*destroy_fn)(true, true);
    }
};

// The same panel without the translucent background: Qt then makes the
// native window without WS_EX_LAYERED, on which Windows keeps the affinity.
void redraw_opaque(QWidget* w) {
    const bool visible = w->isVisible();
    const QRect geometry = w->geometry();
    w->setAttribute(Qt::WA_TranslucentBackground, false);
    w->setAttribute(Qt::WA_NoSystemBackground, false);
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, PANEL_COLOUR);
    w->setPalette(palette);
    w->setAutoFillBackground(true);
    NativeWindowAccess::destroy_native(w);
    (void)w->winId();  // a new native window, with the opaque format
    round_window_corners(static_cast<std::uintptr_t>(w->winId()));
    w->setGeometry(geometry);
    if (visible)
        w->show();
}

bool holds(CaptureExclusion state) {
    return state == CaptureExclusion::excluded || state == CaptureExclusion::black_box;
}

}  // namespace

CaptureExclusionGuard::CaptureExclusionGuard(QWidget* main_window, DisplayAffinityCalls calls)
    : QObject(main_window), main_(main_window), calls_(std::move(calls)) {
    if (available())
        qApp->installEventFilter(this);
}

CaptureExclusionGuard::~CaptureExclusionGuard() {
    if (qApp)
        qApp->removeEventFilter(this);
}

bool CaptureExclusionGuard::available() const {
    return calls_.available && calls_.available();
}

CaptureExclusionResult CaptureExclusionGuard::apply(bool enabled) {
    if (!available()) {
        last_ = CaptureExclusionResult{};
        return last_;
    }
    auto hwnd = static_cast<std::uintptr_t>(main_->winId());
    CaptureExclusionResult result = apply_capture_exclusion(calls_, hwnd, enabled, true);
    if (result.redraw_opaque) {
        logger.info("capture exclusion: drawing the window opaque, without the layered style");
        redraw_opaque(main_);
        hwnd = static_cast<std::uintptr_t>(main_->winId());
        result = apply_capture_exclusion(calls_, hwnd, enabled, false);
    }
    last_ = result;
    return result;
}

QString CaptureExclusionGuard::last_text() const {
    return qs(capture_exclusion_text(last_));
}

bool CaptureExclusionGuard::eventFilter(QObject* watched, QEvent* event) {
    // Show comes before the native window is shown, so a pop-up never
    // reaches the screen without the affinity. Only while it holds for the
    // main window: otherwise the pop-ups have nothing to hide.
    if (event->type() == QEvent::Show && holds(last_.state) && watched != main_) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->isWindow()) {
            apply_capture_exclusion(calls_, static_cast<std::uintptr_t>(widget->winId()), true,
                                    false);
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace hintwell
