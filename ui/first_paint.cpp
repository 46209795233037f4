/*
 * Defers a callback past a widget's first paint, using an event filter that queues it and then
 * deletes itself.
 */
#include "ui/first_paint.h"

#include <utility>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

namespace hintwell {

namespace {

class FirstPaint : public QObject {
  public:
    FirstPaint(QWidget& watched, std::function<void()> step)
        : QObject(&watched), watched_(watched), step_(std::move(step)) {
        watched.installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &watched_ && event->type() == QEvent::Paint) {
            // deleteLater leaves the filter alive for now; another paint would queue the
            // moved-from step.
            watched_.removeEventFilter(this);
            // The filter runs before the widget paints, hence the timer; destroying the widget
            // cancels it.
            QTimer::singleShot(0, &watched_, std::move(step_));
            deleteLater();
        }
        return false;
    }

  private:
    QWidget& watched_;
    std::function<void()> step_;
};

}  // namespace

void after_first_paint(QWidget& widget, std::function<void()> step) {
    // Owned by the widget, so freed even if never painted.
    new FirstPaint(widget, std::move(step));
}

}  // namespace hintwell
