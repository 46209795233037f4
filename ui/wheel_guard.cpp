/*
 * One event filter, shared by the value widgets found in a container, lets a focused widget have
 * its wheel events and swallows the others, first handing them to the scroll area's vertical bar
 * if that is visible.
 */
#include "ui/wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

namespace hintwell {
namespace {

class WheelGuard : public QObject {
  public:
    WheelGuard(QObject* parent, QScrollArea* scroll) : QObject(parent), scroll_(scroll) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel)
            return false;
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->hasFocus())
            return false;
        // Null when no area was given or it has since been destroyed.
        if (scroll_ && scroll_->verticalScrollBar()->isVisible())
            QCoreApplication::sendEvent(scroll_->verticalScrollBar(), event);
        // Consumed even when nothing could scroll, so the value stays put.
        return true;
    }

  private:
    QPointer<QScrollArea> scroll_;
};

}  // namespace

void guard_wheel(QWidget& container, QScrollArea* scroll) {
    // The container owns the filter; widgets added after this call stay unguarded.
    auto* guard = new WheelGuard(&container, scroll);
    QList<QWidget*> values;
    for (auto* w : container.findChildren<QComboBox*>())
        values.push_back(w);
    for (auto* w : container.findChildren<QAbstractSpinBox*>())
        values.push_back(w);
    for (auto* w : container.findChildren<QAbstractSlider*>()) {
        // The scroll bars are how the panel scrolls.
        if (!qobject_cast<QScrollBar*>(w))
            values.push_back(w);
    }
    // Focus gained by wheel would defeat the filter's focus test; Tab and click still give it.
    for (QWidget* w : values) {
        // By default a wheel over a combo box gives it the focus too.
        if (w->focusPolicy() == Qt::WheelFocus)
            w->setFocusPolicy(Qt::StrongFocus);
        w->installEventFilter(guard);
    }
}

}  // namespace hintwell
