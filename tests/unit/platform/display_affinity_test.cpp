#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_affinity.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

#if !defined(_WIN32)
TEST(DisplayAffinity, UnavailableOutsideWindowsAndSilent) {
    const test::LogCapture log;
    EXPECT_FALSE(_set_exclude_from_capture(0, true));
    EXPECT_FALSE(_set_exclude_from_capture(0x1234, true));
    EXPECT_FALSE(_set_exclude_from_capture(0x1234, false));
    EXPECT_FALSE(can_prevent_screen_capture());
    // The handle is not zero and both flags are true, so "unavailable" can come only from the
    // system having no such call.
    const auto result = apply_capture_exclusion(DisplayAffinityCalls::system(), 0x1234, true, true);
    EXPECT_EQ(result.state, CaptureExclusion::unavailable);
    EXPECT_FALSE(result.redraw_opaque);
    EXPECT_TRUE(log.records().empty()) << log.text();
}
#else
TEST(DisplayAffinity, NoWindowDoesNothing) {
    const test::LogCapture log;
    EXPECT_TRUE(can_prevent_screen_capture());
    // The system has the call here, so the zero handle alone must cause the refusal.
    EXPECT_FALSE(_set_exclude_from_capture(0, true));
    EXPECT_EQ(apply_capture_exclusion(DisplayAffinityCalls::system(), 0, true, true).state,
              CaptureExclusion::unavailable);
    EXPECT_TRUE(log.records().empty());
}
#endif

// A Windows of the test's making: its build, whether it refuses the call on
// a layered window (as public reports say build 19041 may), whether it
// answers success and keeps the old value, and the windows' styles.
struct FakeUser32 {
    // Empty means that the build could not be read; the table expects it to be handled like an old
    // one. The default lies above 19041, so an unchanged fake gets the full exclusion.
    std::optional<std::uint32_t> build = 19045;
    bool has_set = true;
    bool has_get = true;
    bool refuses_layered = false;
    bool refuses_all = false;
    // The set call then answers true without storing anything, so only a read-back can tell that
    // the value did not take.
    bool keeps_old_value = false;
    std::uint32_t error = 8;  // ERROR_NOT_ENOUGH_MEMORY, say
    std::map<std::uintptr_t, bool> layered;
    // Holds what a successful set really stored. A handle never set reads back as 0, because
    // operator[] inserts a zero for it.
    std::map<std::uintptr_t, std::uint32_t> affinity;
    std::vector<std::uint32_t> asked;

    // The functions capture this and read the flags at each call, so the fake must outlive the
    // returned object and must not be moved meanwhile.
    DisplayAffinityCalls calls() {
        DisplayAffinityCalls c;
        c.available = [this] { return has_set; };
        c.build = [this] { return build; };
        c.set = [this](std::uintptr_t hwnd, std::uint32_t value, std::uint32_t& code) {
            asked.push_back(value);
            // A refusal fills in the error code and leaves the stored affinity as it was. The
            // layered style matters only when refuses_all is off.
            if (refuses_all || (refuses_layered && layered[hwnd])) {
                code = error;
                return false;
            }
            if (!keeps_old_value)
                affinity[hwnd] = value;
            return true;
        };
        c.get = [this](std::uintptr_t hwnd, std::uint32_t& value) {
            if (!has_get)
                return false;
            value = affinity[hwnd];
            return true;
        };
        c.layered = [this](std::uintptr_t hwnd) { return layered[hwnd]; };
        // The text is built here so that the expected strings do not depend on the system's own
        // wording: code 8 gives "Windows error (8)".
        c.error_text = [](std::uint32_t code) {
            return "Windows error (" + std::to_string(code) + ")";
        };
        return c;
    }
};

// The rows fix three rules. Builds from 19041 on get the full exclusion, older or unknown ones
// WDA_MONITOR. Success counts only when the value read back matches the one asked for. An opaque
// redraw is requested only when the attempt failed, the window is layered and may_redraw is true.
TEST(CaptureExclusionDecisions, AffinityByBuildReadBackAndTheOpaqueRedraw) {
    constexpr std::uintptr_t LAYERED = 0x10;
    constexpr std::uintptr_t OPAQUE = 0x20;
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the rows' lambdas capture nothing and work on
        // the fake passed in.
        void (*set_up)(FakeUser32&);
        std::uintptr_t hwnd;
        bool enabled;
        // False stands for the attempt made after a redraw: the same refusal must then end as a
        // plain failure, or the caller would redraw again and again.
        bool may_redraw;
        CaptureExclusion state;
        // The value asked for, not the one in force: the row that keeps the old value expects 0x11
        // here although the window still has 0x00.
        std::uint32_t affinity;
        bool redraw;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"Windows 10 2004 and later: left out of capture", [](FakeUser32&) {}, LAYERED, true, true,
         CaptureExclusion::excluded, AFFINITY_EXCLUDE_FROM_CAPTURE, false,
         "Скрытие от показа экрана: вкл"},
        {"build 19041 exactly", [](FakeUser32& w) { w.build = 19041; }, OPAQUE, true, true,
         CaptureExclusion::excluded, AFFINITY_EXCLUDE_FROM_CAPTURE, false,
         "Скрытие от показа экрана: вкл"},
        {"before 2004: WDA_MONITOR, said as a black rectangle",
         [](FakeUser32& w) { w.build = 18363; }, OPAQUE, true, true, CaptureExclusion::black_box,
         AFFINITY_MONITOR, false,
         "Скрытие от показа экрана: чёрный прямоугольник (Windows старше 10 2004)"},
        {"build unknown: the safe WDA_MONITOR", [](FakeUser32& w) { w.build.reset(); }, OPAQUE,
         true, true, CaptureExclusion::black_box, AFFINITY_MONITOR, false,
         "Скрытие от показа экрана: чёрный прямоугольник (Windows старше 10 2004)"},
        {"refused on the layered window: redraw opaque",
         [](FakeUser32& w) { w.refuses_layered = true; }, LAYERED, true, true,
         CaptureExclusion::failed, AFFINITY_EXCLUDE_FROM_CAPTURE, true,
         "Скрытие от показа экрана: не удалось — Windows error (8)"},
        {"refused on the layered window after the redraw: failed, said",
         [](FakeUser32& w) { w.refuses_layered = true; }, LAYERED, true, false,
         CaptureExclusion::failed, AFFINITY_EXCLUDE_FROM_CAPTURE, false,
         "Скрытие от показа экрана: не удалось — Windows error (8)"},
        {"the opaque window then succeeds", [](FakeUser32& w) { w.refuses_layered = true; }, OPAQUE,
         true, false, CaptureExclusion::excluded, AFFINITY_EXCLUDE_FROM_CAPTURE, false,
         "Скрытие от показа экрана: вкл"},
        {"success answered, old value kept: not believed",
         [](FakeUser32& w) { w.keeps_old_value = true; }, LAYERED, true, true,
         CaptureExclusion::failed, AFFINITY_EXCLUDE_FROM_CAPTURE, true,
         "Скрытие от показа экрана: не удалось — Windows оставил значение 0x00 вместо 0x11"},
        {"no read-back at all: not believed", [](FakeUser32& w) { w.has_get = false; }, OPAQUE,
         true, true, CaptureExclusion::failed, AFFINITY_EXCLUDE_FROM_CAPTURE, false,
         "Скрытие от показа экрана: не удалось — Windows не сообщает, применилось ли значение"},
        {"refused on an opaque window: no redraw helps",
         [](FakeUser32& w) { w.refuses_all = true; }, OPAQUE, true, true, CaptureExclusion::failed,
         AFFINITY_EXCLUDE_FROM_CAPTURE, false,
         "Скрытие от показа экрана: не удалось — Windows error (8)"},
        {"unchecked: WDA_NONE", [](FakeUser32&) {}, LAYERED, false, true, CaptureExclusion::off,
         AFFINITY_NONE, false, "Скрытие от показа экрана: выкл"},
        {"unchecked and refused: shown either way", [](FakeUser32& w) { w.refuses_all = true; },
         LAYERED, false, true, CaptureExclusion::off, AFFINITY_NONE, false,
         "Скрытие от показа экрана: выкл"},
        {"no SetWindowDisplayAffinity", [](FakeUser32& w) { w.has_set = false; }, LAYERED, true,
         true, CaptureExclusion::unavailable, AFFINITY_NONE, false,
         "Скрытие от показа экрана: недоступно в этой системе"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUser32 user32;
        // Both handles get their style before set_up runs, so a row may still change it.
        user32.layered = {{LAYERED, true}, {OPAQUE, false}};
        c.set_up(user32);
        // Made anew for each row, so the count of records below covers this row's call alone.
        const test::LogCapture log;
        const auto result =
            apply_capture_exclusion(user32.calls(), c.hwnd, c.enabled, c.may_redraw);
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.affinity, c.affinity);
        EXPECT_EQ(result.redraw_opaque, c.redraw);
        EXPECT_EQ(capture_exclusion_text(result), c.text);
        // Only failures must be logged. Rows ending in another state leave the log unchecked,
        // including the one where switching the exclusion off is refused.
        if (c.state == CaptureExclusion::failed) {
            // The process log says why, with the handle and the layered style.
            ASSERT_EQ(log.records().size(), 1u) << log.text();
            EXPECT_EQ(log.records()[0].level, LogLevel::Warning);
            // The handle is written in decimal, so the layered window 0x10 is looked for as
            // "hwnd=16".
            EXPECT_NE(log.records()[0].message.find("SetWindowDisplayAffinity failed hwnd=" +
                                                    std::to_string(c.hwnd) + " enabled=True"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace hintwell
