// Test access to the window's internals: a subclass that exposes the members
// the tests read and lets a test choose the screen's available area.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include "client/answers.h"
#include "state/session_store.h"
#include "ui/overlay.h"
#include "unit/listening/listening_time.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>
#endif

namespace hintwell::test {

// The one Qt application of the test process (created on first use).
inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "window_gui_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// How long a test waits for something that should happen: generous, and more
// so in sanitizer builds, which run unoptimised code several times slower (a
// 10 MB answer takes ThreadSanitizer well over ten seconds to parse).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int default_wait_ms = 60000;
#else
inline constexpr int default_wait_ms = 15000;
#endif

// Runs the event loop until the condition holds or the time is up.
template <class F>
bool wait_for(F condition, int ms = default_wait_ms) {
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

// The window's worker threads still alive, by the names they give themselves
// (the kernel keeps 15 characters; a starting worker may still carry its
// parent's name for a moment).
inline bool is_worker_name(const std::string& name) {
    static const char* const names[] = {
        "bootstrap-sessi", "auth-login",    "auth-logout", "stt-utterance", "hintwell-stream",
        "clear-dialog",    "save-targets",  "save-mode",   "save-storage",  "apply-prompt",
        "list-devices",    "capture-start", "capture-stop"};
    // Windows keeps the whole name: compare what Linux would keep.
    const std::string kept = name.substr(0, 15);
    return std::count(std::begin(names), std::end(names), kept) > 0;
}

#ifdef _WIN32
// The threads of this process by their descriptions (GetThreadDescription is
// looked up: older Windows lacks it, and then no worker is seen).
inline int live_workers() {
    using GetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get_description = reinterpret_cast<GetDescriptionFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get_description)
        return 0;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        const HANDLE thread =
            OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread)
            continue;
        PWSTR wide = nullptr;
        if (SUCCEEDED(get_description(thread, &wide)) && wide) {
            const int size =
                WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
            std::string name(size > 0 ? size - 1 : 0, '\0');
            if (size > 1)
                WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), size, nullptr, nullptr);
            n += is_worker_name(name) ? 1 : 0;
            LocalFree(wide);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return n;
}
#else
inline int live_workers() {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += is_worker_name(name) ? 1 : 0;
    }
    return n;
}
#endif

// A clock the test sets, in seconds; the session reads it on any thread. A
// base of the probes that use it, so it outlives the window's workers.
struct TestClock {
    std::shared_ptr<std::atomic<double>> seconds = std::make_shared<std::atomic<double>>(1000.0);
    ListeningParts clock_parts() const {
        ListeningParts parts;
        parts.clock = [seconds = seconds] { return at(seconds->load()); };
        return parts;
    }
};

// A sign-in made without the service: the chat id and the credits as the
// service would send them (JSON null when absent); absent means signed out.
struct AuthInfo {
    std::string token;
    nlohmann::json chat_id;
    nlohmann::json remaining_tokens;
};

class OverlayProbe : public OverlayWindow {
  public:
    using OverlayWindow::OverlayWindow;
    // On a clock, capture and device listing of the test's choosing.
    OverlayProbe(const std::string& api_base, const std::string& token,
                 std::optional<std::int64_t> chat_id, ListeningParts parts)
        : OverlayWindow(api_base, token, chat_id, std::move(parts)) {}

    ListeningSession& session() { return _listening->session(); }
    ListeningPanel& listening_panel() { return *_listening; }
    TrayPresence& presence() { return *_presence; }
    SpeechServiceAdapter& service() { return *_service; }

    std::optional<QRect> screen_area;
    std::optional<QRect> _available_screen_geometry() const override { return screen_area; }

    RolesAndSettings& settings() { return *_roles; }
    PromptDialogHost dialog_host() { return _prompt_dialog_host(); }
    // The widgets, by the names the window's code gives them.
    QWidget*& status_box = _ui.status_box;
    QScrollArea*& chrome_scroll = _ui.chrome_scroll;
    QWidget*& chrome = _ui.chrome;
    QWidget*& actions_box = _ui.actions_box;
    QLabel*& title_lbl = _ui.title_lbl;
    QLabel*& status_lbl = _ui.status_lbl;
    QLabel*& level_lbl = _ui.level_lbl;
    QLabel*& account_lbl = _ui.account_lbl;
    QLabel*& signin_hint_lbl = _ui.signin_hint_lbl;
    QPushButton*& open_bot_btn = _ui.open_bot_btn;
    QLineEdit*& code_edit = _ui.code_edit;
    QPushButton*& login_btn = _ui.login_btn;
    QPushButton*& logout_btn = _ui.logout_btn;
    QLineEdit*& base_edit = _ui.base_edit;
    QComboBox*& model_combo = _ui.model_combo;
    QComboBox*& output_mode_combo = _ui.output_mode_combo;
    QComboBox*& device_combo = _ui.device_combo;
    QPushButton*& refresh_dev_btn = _ui.refresh_dev_btn;
    QTextEdit*& manual_input = _ui.manual_input;
    QPushButton*& listen_btn = _ui.listen_btn;
    QPushButton*& prompt_btn = _ui.prompt_btn;
    QPushButton*& bg_btn = _ui.bg_btn;
    QPushButton*& close_btn = _ui.close_btn;
    QCheckBox*& auto_ask = _ui.auto_ask;
    QCheckBox*& exclude_capture_cb = _ui.exclude_capture_cb;
    QLabel*& targets_lbl = _ui.targets_lbl;
    QCheckBox*& target_desktop_cb = _ui.target_desktop_cb;
    QCheckBox*& target_web_cb = _ui.target_web_cb;
    QCheckBox*& target_tg_cb = _ui.target_tg_cb;
    QCheckBox*& hotkey_pause = _ui.hotkey_pause;
    QLabel*& hotkey_force_lbl = _ui.hotkey_force_lbl;
    QPushButton*& clear_btn = _ui.clear_btn;
    QLabel*& hints_lbl = _ui.hints_lbl;
    QToolButton*& hints_focus_btn = _ui.hints_focus_btn;
    QTextEdit*& hints = _ui.hints;
    QTextEdit*& log = _ui.log;

    AccountView account_view() const { return _account->account(); }
    const std::vector<std::string>& hint_history() const { return _hints_panel->history(); }
    const std::string& hint_draft() const { return _hints_panel->draft_text(); }
    HotkeyWatch& hotkeys() { return *_hotkeys; }
    DeliveryTargets targets() const { return _settings->targets(); }
    void _on_prompt_state(const QString& prompt, const QString& default_prompt) {
        _roles->set_prompt_state(prompt.toStdString(), default_prompt.toStdString());
    }
    void _on_auth(const std::optional<AuthInfo>& info) {
        if (!info) {
            _account->adopt(std::nullopt, std::nullopt, std::nullopt);
            return;
        }
        _account->adopt(info->token, chat_id_from_json(info->chat_id),
                        json_to_number(info->remaining_tokens));
    }

    using OverlayWindow::_bridge;
    using OverlayWindow::_drag_pos;
    using OverlayWindow::_hints_focus;
    using OverlayWindow::_on_log;
    using OverlayWindow::_set_hints_focus;
    using OverlayWindow::_toggle_hints_focus;
};

// Every status text the window was asked to show, in order.
class StatusRecord {
  public:
    explicit StatusRecord(OverlayProbe& w) {
        QObject::connect(w._bridge.get(), &_Bridge::set_status, &w,
                         [this](const QString& text) { texts.push_back(text); });
    }
    bool contains(const QString& text) const { return texts.contains(text); }
    QStringList texts;
};

}  // namespace hintwell::test
