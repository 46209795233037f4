#include "app/startup.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include "audio/audio_capture.h"
#include "common/env.h"
#include "common/log.h"
#include "common/text.h"
#include "ui/overlay.h"

namespace hintwell {
namespace {

constexpr Logger overlay_logger{"overlay"};
constexpr Logger qt_logger{"qt"};

// Display name of the capture library in log lines.
constexpr const char* AUDIO_LIBRARY_NAME = "PortAudio";

void qt_message(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    const std::string text = message.toStdString();
    switch (type) {
        case QtDebugMsg:
            qt_logger.debug(text);
            break;
        case QtInfoMsg:
            qt_logger.info(text);
            break;
        case QtWarningMsg:
            qt_logger.warning(text);
            break;
        case QtCriticalMsg:
        case QtFatalMsg:
            qt_logger.error(text);
            break;
    }
}

}  // namespace

std::string read_env_choice(const std::string& primary, const std::string& fallback) {
    auto value = get_env_nonempty(primary);
    if (!value)
        value = get_env_nonempty(fallback);
    return value ? trim(*value) : std::string();
}

std::string start_line(const StartupConfig& config) {
    return format_s("Hintwell start api_base=%s saved_session=%s",
                    {config.api_base, config.from_saved_session ? "True" : "False"});
}

void install_qt_message_handler() {
    qInstallMessageHandler(qt_message);
}

void _terminate_audio_backend() {
    try {
        terminate_audio_library();
    } catch (...) {
        overlay_logger.exception(format_s("%s terminate failed", {AUDIO_LIBRARY_NAME}));
    }
}

QtPlatformChoice choose_qt_platform(bool wayland_session, bool x_display, bool user_chose) {
    if (user_chose || !wayland_session)
        return QtPlatformChoice::as_chosen;
    return x_display ? QtPlatformChoice::xwayland : QtPlatformChoice::native_wayland;
}

bool platform_argument_given(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-platform" || arg == "--platform" || arg.starts_with("-platform=") ||
            arg.starts_with("--platform="))
            return true;
    }
    return false;
}

void run_overlay(const std::string& api_base, const std::string& bearer_token,
                 std::optional<std::int64_t> chat_id, int& argc, char** argv) {
    int code = 1;
    switch (choose_qt_platform(
        wayland_session(), get_env_nonempty("DISPLAY").has_value(),
        get_env_nonempty("QT_QPA_PLATFORM").has_value() || platform_argument_given(argc, argv))) {
        case QtPlatformChoice::xwayland:
            set_env("QT_QPA_PLATFORM", "xcb");
            overlay_logger.info("Wayland session: the window runs through XWayland");
            break;
        case QtPlatformChoice::native_wayland:
            overlay_logger.info("Wayland session without XWayland: native window");
            break;
        case QtPlatformChoice::as_chosen:
            break;
    }
#if defined(_WIN32)
    // DirectWrite draws text as Windows does, colour emoji and symbols
    // included, where the GDI engine has no colour fonts at all.
    if (!get_env_nonempty("QT_QPA_PLATFORM") && !platform_argument_given(argc, argv))
        set_env("QT_QPA_PLATFORM", std::string(WINDOWS_QT_PLATFORM));
#endif
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);

        // Never destroyed: the process ends below without running destructors.
        auto* window = new OverlayWindow(api_base, bearer_token, chat_id);
        window->show();
        // After the window is up: reading the icon decodes every size in the file.
        const QIcon icon = _app_icon();
        if (!icon.isNull()) {
            QApplication::setWindowIcon(icon);
        } else {
            overlay_logger.warning("application icon assets/hintwell.ico not found");
        }
        QTimer::singleShot(50, window, [window] { window->_apply_exclude_from_capture(); });

        code = QApplication::exec();

        try {
            window->_shutdown_capture(false);
        } catch (...) {
        }
        // A listing still waiting on a hung sound server uses the library;
        // the process ends right after either way.
        if (!window->_audio_work_running())
            _terminate_audio_backend();

        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
}

}  // namespace hintwell
