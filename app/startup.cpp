#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QLibraryInfo>
#include <QMainWindow>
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
#include "platform/thread_name.h"
#include "ui/overlay.h"

namespace hintwell {
namespace {

constexpr Logger overlay_logger{"overlay"};
constexpr Logger qt_logger{"qt"};

// Display name of the capture library in log lines.
constexpr const char* AUDIO_LIBRARY_NAME = "PortAudio";

void log_qt_message(QtMsgType type, const QString& message) {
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

// Qt's messages while the log's first lines wait (hold_qt_messages).
struct HeldQtMessages {
    std::mutex mutex;  // guards what follows; held while the kept ones are written
    bool holding = false;
    std::vector<std::pair<QtMsgType, QString>> kept;
    std::function<void()> first_lines;

    std::mutex first_lines_mutex;  // a second caller waits until they are written
    bool first_lines_written = false;
};

HeldQtMessages& held_qt_messages() {
    static HeldQtMessages held;
    return held;
}

void qt_message(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    HeldQtMessages& held = held_qt_messages();
    {
        std::lock_guard lock(held.mutex);
        if (held.holding && type != QtFatalMsg) {
            held.kept.emplace_back(type, message);
            return;
        }
    }
    if (type == QtFatalMsg)
        release_qt_messages();
    log_qt_message(type, message);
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

QtPlatformChoice apply_qt_platform(int argc, char** argv) {
    const bool user_chose =
        get_env_nonempty("QT_QPA_PLATFORM").has_value() || platform_argument_given(argc, argv);
    const QtPlatformChoice choice =
        choose_qt_platform(wayland_session(), get_env_nonempty("DISPLAY").has_value(), user_chose);
    if (choice == QtPlatformChoice::xwayland)
        set_env("QT_QPA_PLATFORM", "xcb");
#if defined(_WIN32)
    // DirectWrite draws text as Windows does, colour emoji and symbols
    // included, where the GDI engine has no colour fonts at all.
    if (!user_chose)
        set_env("QT_QPA_PLATFORM", std::string(WINDOWS_QT_PLATFORM));
#endif
    return choice;
}

void log_qt_platform(QtPlatformChoice choice) {
    switch (choice) {
        case QtPlatformChoice::xwayland:
            overlay_logger.info("Wayland session: the window runs through XWayland");
            break;
        case QtPlatformChoice::native_wayland:
            overlay_logger.info("Wayland session without XWayland: native window");
            break;
        case QtPlatformChoice::as_chosen:
            break;
    }
}

bool qt_start_changes_environment() {
    return get_env("DESKTOP_STARTUP_ID").has_value() || get_env("XDG_ACTIVATION_TOKEN").has_value();
}

StartupReads::StartupReads(std::function<StartupConfig()> read_config,
                           std::function<void()> read_fonts)
    : read_config_(std::move(read_config)), read_fonts_(std::move(read_fonts)) {}

StartupReads::~StartupReads() {
    // A future of std::async waits in its destructor; said here for the reader.
    if (config_.valid())
        config_.wait();
    if (fonts_.valid())
        fonts_.wait();
}

void StartupReads::start() {
    if (config_.valid() || fonts_.valid() || !read_config_)
        return;
    config_ = std::async(std::launch::async, [read = std::move(read_config_)] {
        set_current_thread_name("startup-session");
        return read();
    });
    fonts_ = std::async(std::launch::async, [read = std::move(read_fonts_)] {
        set_current_thread_name("startup-fonts");
        if (read)
            read();
    });
}

StartupConfig StartupReads::config() {
    start();
    // The fonts first: Qt's first text right after must find them read, not
    // read them again beside this thread.
    if (fonts_.valid())
        fonts_.get();
    return config_.get();
}

void hold_qt_messages(std::function<void()> first_lines) {
    HeldQtMessages& held = held_qt_messages();
    {
        std::lock_guard first(held.first_lines_mutex);
        held.first_lines_written = false;
    }
    std::lock_guard lock(held.mutex);
    held.first_lines = std::move(first_lines);
    held.holding = true;
}

void release_qt_messages() {
    HeldQtMessages& held = held_qt_messages();
    {
        std::lock_guard first(held.first_lines_mutex);
        if (!held.first_lines_written) {
            held.first_lines_written = true;
            std::function<void()> write;
            {
                std::lock_guard lock(held.mutex);
                write = std::move(held.first_lines);
                held.first_lines = nullptr;
            }
            if (write)
                write();
        }
    }
    std::lock_guard lock(held.mutex);
    if (!held.holding)
        return;
    held.holding = false;
    // Under the lock, so that no message of another thread comes between them.
    for (const auto& [type, message] : held.kept)
        log_qt_message(type, message);
    held.kept.clear();
}

void set_app_icon_after_first_paint(QMainWindow& window) {
    // The panel is what paints first. Installed after the window's own watch
    // on it, this one sees the paint first, so its step is queued first.
    QWidget* painted = window.centralWidget() ? window.centralWidget() : &window;

    class FirstPaint : public QObject {
      public:
        explicit FirstPaint(QWidget* watched) : QObject(watched), watched_(watched) {
            watched->installEventFilter(this);
        }

      protected:
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (watched == watched_ && event->type() == QEvent::Paint) {
                watched_->removeEventFilter(this);
                QTimer::singleShot(0, watched_, [] {
                    const QIcon icon = _app_icon();
                    if (!icon.isNull()) {
                        QApplication::setWindowIcon(icon);
                    } else {
                        overlay_logger.warning("application icon assets/hintwell.ico not found");
                    }
                });
                deleteLater();
            }
            return false;
        }

      private:
        QWidget* watched_;
    };
    new FirstPaint(painted);
}

void run_overlay(const std::function<StartupConfig()>& begin, int& argc, char** argv,
                 const std::string& instance_channel) {
    int code = 1;
    {
        // Until the first lines are written, which waits for the saved session.
        std::optional<StartupConfig> config;
        hold_qt_messages([&config, &begin] { config = begin(); });
        QApplication app(argc, argv);
        release_qt_messages();
        QApplication::setQuitOnLastWindowClosed(false);
        load_qt_translations();

        // Never destroyed: the process ends below without running destructors.
        auto* window = new OverlayWindow(config->api_base, config->token, config->chat_id);
        set_app_icon_after_first_paint(*window);
        window->show();
        if (!instance_channel.empty())
            serve_instance_requests(instance_channel, window);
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
