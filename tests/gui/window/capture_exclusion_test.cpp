// The window side of the screen-capture exclusion, against a fake of the
// user32 calls that decides by the widgets themselves: a translucent
// top-level window is layered, and Windows refuses the affinity on it.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <QMenu>
#include <QWidget>

#include "ui/capture_exclusion.h"
#include "window_probe.h"

namespace hintwell::test {
namespace {

// Stands in for the system: set refuses a window whose widget is translucent and stores the value
// for others, while asked keeps each attempt, refused ones included. The lambdas from calls() hold
// this, so the object must outlive whatever uses them; the test declares it before the panel for
// that reason.
struct LayeredRefusingWindows {
    std::map<std::uintptr_t, std::uint32_t> affinity;
    std::vector<std::uintptr_t> asked;

    static bool translucent(std::uintptr_t hwnd) {
        // find gives null for an id that belongs to no widget of this process, and such a window
        // counts as not translucent.
        const QWidget* w = QWidget::find(static_cast<WId>(hwnd));
        return w && w->testAttribute(Qt::WA_TranslucentBackground);
    }
    DisplayAffinityCalls calls() {
        DisplayAffinityCalls c;
        c.available = [] { return true; };
        c.build = [] { return std::optional<std::uint32_t>(22631); };
        c.set = [this](std::uintptr_t hwnd, std::uint32_t value, std::uint32_t& error) {
            asked.push_back(hwnd);
            if (translucent(hwnd)) {
                error = 8;
                return false;
            }
            affinity[hwnd] = value;
            return true;
        };
        c.get = [this](std::uintptr_t hwnd, std::uint32_t& value) {
            // A window never set gets a zero entry here, so reading it back gives 0 and not an
            // error.
            value = affinity[hwnd];
            return true;
        };
        c.layered = [](std::uintptr_t hwnd) { return translucent(hwnd); };
        c.error_text = [](std::uint32_t) { return std::string("refused"); };
        return c;
    }
};

TEST(CaptureExclusionWindow, RefusedOnTheTranslucentWindowItIsDrawnOpaqueBeforeItShows) {
    qt_app();
    LayeredRefusingWindows windows;
    QWidget panel(nullptr, Qt::FramelessWindowHint | Qt::Tool);
    panel.setAttribute(Qt::WA_TranslucentBackground);
    panel.setGeometry(40, 80, 500, 560);
    auto* guard = new CaptureExclusionGuard(&panel, windows.calls());

    // The first set fails on the translucent panel. The guard then clears the attribute and asks
    // again, which the fake accepts, so the result is excluded with two attempts recorded.
    const auto result = guard->apply(true);
    EXPECT_EQ(result.state, CaptureExclusion::excluded);
    EXPECT_EQ(guard->last_text(), "Скрытие от показа экрана: вкл");
    EXPECT_FALSE(panel.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(panel.isVisible()) << "redrawn before it was ever shown";
    EXPECT_EQ(panel.geometry(), QRect(40, 80, 500, 560));
    ASSERT_EQ(windows.asked.size(), 2u) << "refused, then applied to the opaque window";
    // The id is read again here because a native window that is made anew gets a new id; the
    // second attempt must have gone to the window the panel has now.
    EXPECT_EQ(windows.asked[1], static_cast<std::uintptr_t>(panel.winId()));
    EXPECT_EQ(windows.affinity[static_cast<std::uintptr_t>(panel.winId())],
              AFFINITY_EXCLUDE_FROM_CAPTURE);

    // Every other top-level window gets it before it shows: a menu here.
    QMenu menu;
    menu.addAction(QStringLiteral("Выход"));
    // Nothing calls the guard for this menu: showing it has to be enough for the affinity to be
    // set on it.
    menu.popup(QPoint(60, 100));
    EXPECT_EQ(windows.affinity[static_cast<std::uintptr_t>(menu.winId())],
              AFFINITY_EXCLUDE_FROM_CAPTURE);
    menu.hide();

    // Unchecked: the window is shown in captures, and pop-ups are left alone.
    EXPECT_EQ(guard->apply(false).state, CaptureExclusion::off);
    // Counted after the switch-off, since apply(false) may itself call set. Growth from here on
    // could come only from the pop-up.
    const std::size_t asked = windows.asked.size();
    QMenu other;
    other.addAction(QStringLiteral("Показать"));
    other.popup(QPoint(60, 100));
    EXPECT_EQ(windows.asked.size(), asked);
    other.hide();
}

TEST(CaptureExclusionWindow, NothingIsTouchedWhereTheSystemHasNoSuchCall) {
    qt_app();
    QWidget panel(nullptr, Qt::FramelessWindowHint);
    panel.setAttribute(Qt::WA_TranslucentBackground);
    // The calls are left at their defaults, which the guard has to report as unavailable rather
    // than try.
    CaptureExclusionGuard guard(&panel, DisplayAffinityCalls{});
    EXPECT_FALSE(guard.available());
    EXPECT_EQ(guard.apply(true).state, CaptureExclusion::unavailable);
    EXPECT_TRUE(panel.testAttribute(Qt::WA_TranslucentBackground));
    // Asking a widget for its winId() creates its native window and sets this attribute, so the
    // guard must find out that the calls are unavailable before it asks for the id.
    EXPECT_FALSE(panel.testAttribute(Qt::WA_WState_Created)) << "no native window made for it";
}

}  // namespace
}  // namespace hintwell::test
