#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTimer>
#include <QTranslator>

#include "app/gui_watch.h"
#include "audio/audio_capture.h"
#include "common/env.h"
#include "common/files.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/text.h"
#include "platform/instance.h"
#include "platform/program_dir.h"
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

// A second start asks for the window, the installer asks the program to quit;
// both are handled on the GUI thread. The channel lives as long as the process.
void serve_instance_requests(const std::string& channel, OverlayWindow* window) {
    try {
        new InstanceServer(channel, [window](InstanceRequest request) {
            QMetaObject::invokeMethod(
                window,
                [window, request] {
                    if (request == InstanceRequest::quit) {
                        overlay_logger.info("asked to quit by another program (an installer)");
                        window->quit_on_request();
                    } else {
                        overlay_logger.info("a second start asked for the window");
                        window->bring_to_front();
                    }
                },
                Qt::QueuedConnection);
        });
    } catch (const std::exception& error) {
        overlay_logger.warning(format_s("single-instance channel unavailable: %s", {error.what()}));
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

void start_log_file() {
    auto file = std::make_shared<RotatingLogFile>(log_file_path());
    try {
        file->open();
    } catch (const std::exception& error) {
        root_logger.warning(format_s("log file unavailable: %s", {error.what()}));
        return;
    }
    set_log_sink(stderr_and_file_sink(std::move(file)));
}

int hand_over_to_running_instance(const std::string& channel) {
    // Long enough for a copy started a moment earlier to get its window up.
    if (send_instance_request(channel, InstanceRequest::show, std::chrono::seconds(10))) {
        root_logger.info("Hintwell is already running: its window was brought to the front");
        return 0;
    }
    root_logger.error("Hintwell is already running but did not answer; not starting another");
    return 1;
}

bool load_qt_translations() {
    const QString beside = QString::fromStdString(path_text(program_dir() / "translations"));
    for (const QString& dir : {beside, QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        // qt_ru: the catalogue windeployqt makes of the modules a program uses.
        for (const auto& name : {QStringLiteral("qtbase_ru"), QStringLiteral("qt_ru")}) {
            auto* translator = new QTranslator(QCoreApplication::instance());
            if (translator->load(name, dir)) {
                QCoreApplication::installTranslator(translator);
                return true;
            }
            delete translator;
        }
    }
    overlay_logger.warning(
        "Qt's own translations (qtbase_ru.qm) not found: its dialogs speak English");
    return false;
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
                 std::optional<std::int64_t> chat_id, int& argc, char** argv,
                 const std::string& instance_channel) {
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
        load_qt_translations();

        // Never destroyed: the process ends below without running destructors.
        auto* window = new OverlayWindow(api_base, bearer_token, chat_id);
        window->show();
        if (!instance_channel.empty())
            serve_instance_requests(instance_channel, window);
        // After the window is up: reading the icon decodes every size in the file.
        const QIcon icon = _app_icon();
        if (!icon.isNull()) {
            QApplication::setWindowIcon(icon);
        } else {
            overlay_logger.warning("application icon assets/hintwell.ico not found");
        }
        QTimer::singleShot(50, window, [window] { window->_apply_exclude_from_capture(); });
        GuiWatch::start_from_env(window);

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
