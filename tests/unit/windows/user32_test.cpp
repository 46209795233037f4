// user32 as the overlay uses it: display affinity on a real window handle and
// the physical key state.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/display_affinity.h"
#include "platform/key_state.h"
#include "support/test_support.h"
#include "win_test_support.h"

namespace hintwell {
namespace {

// A hidden top-level window; where no window station can show one (Wine
// without a display driver), a message-only window, which is still a real HWND.
class TestWindow {
  public:
    TestWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        RegisterClassW(&wc);  // fails harmlessly when already registered
        hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"Hintwell test", WS_POPUP, 0, 0, 64, 64,
                                nullptr, nullptr, wc.hInstance, nullptr);
        if (!hwnd_) {
            message_only_ = true;
            hwnd_ = CreateWindowExW(0, kClass, L"Hintwell test", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, wc.hInstance, nullptr);
        }
    }
    ~TestWindow() { destroy(); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(hwnd_); }
    bool message_only() const { return message_only_; }
    void destroy() {
        if (hwnd_)
            DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }

  private:
    static constexpr const wchar_t* kClass = L"HintwellTestWindow";
    HWND hwnd_ = nullptr;
    bool message_only_ = false;
};

void expect_failure_line(const test::LogCapture& log, std::uintptr_t hwnd, bool enabled) {
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << log.text();
    EXPECT_EQ(records[0].level, LogLevel::Info);
    EXPECT_EQ(records[0].logger, "overlay");
    EXPECT_EQ(records[0].message, "SetWindowDisplayAffinity failed hwnd=" + std::to_string(hwnd) +
                                      " enabled=" + (enabled ? "True" : "False"));
}

TEST(DisplayAffinityWin32, RealWindow) {
    const TestWindow window;
    ASSERT_NE(window.hwnd(), nullptr) << "CreateWindowExW failed: " << GetLastError();
    // Wine only stubs SetWindowDisplayAffinity (it returns 0), and Windows
    // refuses it for message-only windows; a real top-level window succeeds.
    const bool must_fail = test::running_under_wine() || window.message_only();
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "exclude" : "include");
        const test::LogCapture log;
        const bool accepted = _set_exclude_from_capture(window.handle(), enabled);
        if (must_fail) {
            EXPECT_FALSE(accepted);
            expect_failure_line(log, window.handle(), enabled);
        } else {
            EXPECT_TRUE(accepted);
            EXPECT_TRUE(log.records().empty()) << log.text();
        }
    }
}

TEST(DisplayAffinityWin32, DestroyedWindowIsRefusedWithTheLogLine) {
    TestWindow window;
    ASSERT_NE(window.hwnd(), nullptr);
    const std::uintptr_t stale = window.handle();
    window.destroy();
    const test::LogCapture log;
    EXPECT_FALSE(_set_exclude_from_capture(stale, true));
    expect_failure_line(log, stale, true);
}

TEST(DisplayAffinityWin32, NoWindowDoesNothing) {
    const test::LogCapture log;
    EXPECT_FALSE(_set_exclude_from_capture(0, true));
    EXPECT_FALSE(_set_exclude_from_capture(0, false));
    EXPECT_TRUE(log.records().empty()) << log.text();
}

TEST(KeyStateWin32, NothingHeld) {
    EXPECT_TRUE(key_state_available());
    for (const KeyName key : {KeyName::control, KeyName::space, KeyName::enter}) {
        EXPECT_FALSE(key_held(key)) << "key " << static_cast<int>(key);
    }
}

// Presses a key through the input queue, as a keyboard would, and lets it go
// again however the test ends.
class KeyPress {
  public:
    explicit KeyPress(WORD vk) : vk_(vk) { pressed_ = send(0); }
    ~KeyPress() {
        if (pressed_)
            send(KEYEVENTF_KEYUP);
    }
    KeyPress(const KeyPress&) = delete;
    KeyPress& operator=(const KeyPress&) = delete;
    bool pressed() const { return pressed_; }

  private:
    bool send(DWORD flags) const {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = vk_;
        input.ki.dwFlags = flags;
        const bool sent = SendInput(1, &input, sizeof input) == 1;
        Sleep(30);  // the input queue applies it asynchronously
        return sent;
    }
    WORD vk_;
    bool pressed_ = false;
};

TEST(KeyStateWin32, HeldKeyIsSeenAndOnlyWhileHeld) {
    {
        const KeyPress ctrl(VK_CONTROL);
        if (!ctrl.pressed())
            GTEST_SKIP() << "SendInput refused (another desktop or UIPI)";
        EXPECT_TRUE(key_held(KeyName::control));
        EXPECT_FALSE(key_held(KeyName::space));
        {
            const KeyPress space(VK_SPACE);
            EXPECT_TRUE(key_held(KeyName::control));
            EXPECT_TRUE(key_held(KeyName::space));
            EXPECT_FALSE(key_held(KeyName::enter));
        }
        EXPECT_FALSE(key_held(KeyName::space));
    }
    // Released: the "pressed since the last call" bit alone does not count.
    for (const KeyName key : {KeyName::control, KeyName::space, KeyName::enter}) {
        EXPECT_FALSE(key_held(key)) << "key " << static_cast<int>(key);
    }
}

}  // namespace
}  // namespace hintwell
