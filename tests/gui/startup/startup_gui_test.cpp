// What start-up leaves until after the window's first paint: the application
// icon and, with a token, the session check. Each still runs once, before
// what needs it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QThread>

#include "app/startup.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"
#include "ui/overlay.h"

namespace hintwell::test {
namespace {

constexpr const char* TOKEN = "standin-token";
constexpr const char* AUTH_ME = "/api/auth/me";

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

void run_events_for(int ms) {
    wait_for([] { return false; }, ms);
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

TEST_F(StartupGui, AShownWindowWithATokenChecksItsSessionOnceAfterItsFirstPaint) {
    standin::StandinServer server;
    OverlayWindow window(server.url(), TOKEN, std::nullopt);
    std::size_t checks_at_paint = 99;
    const FirstPaintWatch watch(window, [&] { checks_at_paint = server.requests(AUTH_ME).size(); });
    window.show();

    ASSERT_TRUE(wait_for([&] { return !server.requests(AUTH_ME).empty(); }))
        << "the session was never checked";
    EXPECT_TRUE(watch.painted());
    EXPECT_EQ(checks_at_paint, 0u);
    run_events_for(1500);  // past the fallback below
    EXPECT_EQ(server.requests(AUTH_ME).size(), 1u);
}

TEST_F(StartupGui, AShownWindowThatNeverPaintsStillChecksItsSessionASecondLater) {
    standin::StandinServer server;
    OverlayWindow window(server.url(), TOKEN, std::nullopt);
    window.setUpdatesEnabled(false);  // shown, but no paint comes
    const FirstPaintWatch watch(window, [] {});
    window.show();

    run_events_for(500);
    ASSERT_FALSE(watch.painted()) << "the case needs a window that does not paint";
    EXPECT_TRUE(server.requests(AUTH_ME).empty()) << "checked before the paint it waits for";
    ASSERT_TRUE(wait_for([&] { return !server.requests(AUTH_ME).empty(); }, 3000))
        << "a window that never painted never checked its session";
    run_events_for(300);
    EXPECT_EQ(server.requests(AUTH_ME).size(), 1u);
}

bool shows_label(const QWidget& window, const QString& text) {
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (label->text() == text)
            return true;
    }
    return false;
}

TEST_F(StartupGui, AWindowNotShownOrWithoutATokenDoesNotWaitForAPaint) {
    standin::StandinServer server;
    {
        const OverlayWindow never_shown(server.url(), TOKEN, std::nullopt);
        EXPECT_TRUE(wait_for([&] { return !server.requests(AUTH_ME).empty(); }, 500))
            << "a window never shown waited for a paint";
    }
    // Without a token nothing is loaded: the sign-in prompt comes at once.
    OverlayWindow signed_out(server.url(), "", std::nullopt);
    signed_out.setUpdatesEnabled(false);
    signed_out.show();
    EXPECT_TRUE(wait_for(
        [&] { return shows_label(signed_out, QStringLiteral("Войдите кодом из Telegram (/web)")); },
        500));
}

}  // namespace
}  // namespace hintwell::test
