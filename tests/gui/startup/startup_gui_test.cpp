// What start-up leaves until after the window's first paint: the application
// icon. It still comes once, before what needs it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QIcon>
#include <QThread>

#include "app/startup.h"
#include "support/test_support.h"
#include "ui/overlay.h"

namespace hintwell::test {
namespace {

QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "startup_gui_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

template <class F>
bool wait_for(F condition, int ms = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Calls `seen` at the first paint of the window's panel.
class FirstPaintWatch : public QObject {
  public:
    FirstPaintWatch(QMainWindow& window, std::function<void()> seen)
        : seen_(std::move(seen)), panel_(window.centralWidget()) {
        panel_->installEventFilter(this);
    }
    bool painted() const { return painted_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == panel_ && event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            seen_();
        }
        return false;
    }

  private:
    std::function<void()> seen_;
    QObject* panel_;
    bool painted_ = false;
};

class StartupGui : public ::testing::Test {
  protected:
    void SetUp() override {
        qt_app();
        QApplication::setWindowIcon(QIcon());
    }
    TempHome home_;
};

TEST_F(StartupGui, TheApplicationIconFollowsTheFirstPaintAndTheWindowTakesIt) {
    OverlayWindow window("http://127.0.0.1:9", "", std::nullopt);
    set_app_icon_after_first_paint(window);
    bool icon_at_paint = true;
    const FirstPaintWatch watch(window,
                                [&] { icon_at_paint = !QApplication::windowIcon().isNull(); });
    window.show();

    ASSERT_TRUE(wait_for([&] { return !QApplication::windowIcon().isNull(); }))
        << "no application icon (assets beside the test?)";
    EXPECT_TRUE(watch.painted());
    EXPECT_FALSE(icon_at_paint) << "the icon was decoded before the first frame";
    // The window's own steps after the paint take the application's icon,
    // decoded once, rather than reading the file again.
    ASSERT_TRUE(wait_for([&] { return !window.windowIcon().isNull(); }));
    EXPECT_EQ(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
}

}  // namespace
}  // namespace hintwell::test
