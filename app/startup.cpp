#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QTranslator>

#include "app/gui_watch.h"
#include "audio/audio_capture.h"
#include "common/env.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/text.h"
#include "platform/instance.h"
#include "platform/program_dir.h"
#include "platform/thread_name.h"
#include "ui/first_paint.h"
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

// The process log held until its first lines are written (hold_log). One
// hold a process: a later one (tests) replaces it.
struct LogHold {
    // Under the log's own lock (hold_log_output()), under which every sink
    // call runs: nothing comes between the kept records as they go out.
    bool holding = true;
    std::thread::id passes;  // whose records go out meanwhile
    std::vector<LogRecord> kept;
    LogSink inner;  // where they go

    std::mutex first_lines_mutex;  // one writer of the first lines; the others wait
    bool first_lines_written = false;
    std::function<void()> await_first_lines;
};

std::mutex& log_hold_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<LogHold>& log_hold_slot() {
    static std::shared_ptr<LogHold> hold;
    return hold;
}

std::shared_ptr<LogHold> current_log_hold() {
    std::lock_guard lock(log_hold_mutex());
    return log_hold_slot();
}

void end_hold(LogHold& hold) {
    const auto lock = hold_log_output();
    if (!hold.holding)
        return;
    hold.holding = false;
    for (const LogRecord& record : hold.kept)
        hold.inner(record);
    hold.kept.clear();
}

// A fatal message ends the process right after it: the first lines and what
// was kept go out first.
void release_log_for_fatal() {
    const std::shared_ptr<LogHold> hold = current_log_hold();
    if (!hold)
        return;
    bool written = false;
    {
        std::lock_guard first(hold->first_lines_mutex);
        written = hold->first_lines_written;
    }
    if (!written && hold->await_first_lines)
        hold->await_first_lines();
    end_hold(*hold);
}

void qt_message(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    if (type == QtFatalMsg)
        release_log_for_fatal();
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

void hold_log(std::function<void()> await_first_lines) {
    auto hold = std::make_shared<LogHold>();
    hold->await_first_lines = std::move(await_first_lines);
    {
        std::lock_guard lock(log_hold_mutex());
        log_hold_slot() = hold;
    }
    // A record that comes before `inner` is set is kept: holding is already on.
    LogSink previous = set_log_sink([hold](const LogRecord& record) {
        if (hold->holding && std::this_thread::get_id() != hold->passes) {
            hold->kept.push_back(record);
            return;
        }
        hold->inner(record);
    });
    const auto lock = hold_log_output();
    hold->inner = std::move(previous);
}

void pass_log_hold() {
    if (const std::shared_ptr<LogHold> hold = current_log_hold()) {
        const auto lock = hold_log_output();
        hold->passes = std::this_thread::get_id();
    }
}

bool write_log_first_lines(const std::function<void()>& first_lines) {
    const std::shared_ptr<LogHold> hold = current_log_hold();
    if (!hold) {
        first_lines();
        return true;
    }
    {
        std::lock_guard first(hold->first_lines_mutex);
        if (hold->first_lines_written)
            return false;
        {
            const auto lock = hold_log_output();
            hold->passes = std::this_thread::get_id();
        }
        first_lines();
        hold->first_lines_written = true;
    }
    end_hold(*hold);
    return true;
}

void end_log_hold() {
    if (const std::shared_ptr<LogHold> hold = current_log_hold())
        end_hold(*hold);
}

StartupReads::StartupReads(std::string env_api_base, std::string env_token, Steps steps,
                           std::function<void(const StartupConfig&)> first_lines)
    : env_api_base_(std::move(env_api_base)),
      env_token_(std::move(env_token)),
      steps_(std::move(steps)),
      first_lines_(std::move(first_lines)),
      look_(look_promise_.get_future()) {
    // A fatal message before the lines are written waits for them.
    hold_log([this] {
        start();
        begin_token_read();
        if (session_.valid())
            session_.wait();
    });
}

StartupReads::~StartupReads() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    token_read_changed_.notify_all();
    // A future of std::async waits in its destructor; said here for the reader.
    if (session_.valid())
        session_.wait();
    if (fonts_.valid())
        fonts_.wait();
    // Nothing stays held should the first lines never have come.
    end_log_hold();
}

void StartupReads::start() {
    std::call_once(started_, [this] {
        session_ = std::async(std::launch::async, [this] {
            set_current_thread_name("startup-session");
            read_session();
        });
        fonts_ = std::async(std::launch::async, [read = std::move(steps_.read_fonts)] {
            set_current_thread_name("startup-fonts");
            if (read)
                read();
        });
    });
}

void StartupReads::read_session() {
    // What this thread reports comes before the start line, as it happens.
    pass_log_hold();
    StoredSession stored;
    try {
        stored = steps_.read_file();
    } catch (...) {
        look_promise_.set_exception(std::current_exception());
        end_log_hold();
        return;
    }
    if (!names_protected_token(stored)) {
        // No keyring to ask: the configuration is known now.
        StartupConfig config;
        try {
            config = resolve_startup_config(steps_.read_token(stored), env_api_base_, env_token_);
        } catch (...) {
            look_promise_.set_exception(std::current_exception());
            end_log_hold();
            return;
        }
        write_log_first_lines([&] { first_lines_(config); });
        deliver(config);
        look_promise_.set_value({config, false});
        return;
    }
    // What the configuration will be once the keyring gives the token.
    SessionFile without_token;
    without_token.api_base = stored.api_base;
    without_token.chat_id = stored.chat_id;
    StartupConfig ahead = resolve_startup_config(without_token, env_api_base_, {});
    ahead.from_saved_session = true;
    {
        std::lock_guard lock(mutex_);
        ahead_ = ahead;
    }
    look_promise_.set_value({ahead, true});

    {
        std::unique_lock lock(mutex_);
        token_read_changed_.wait(lock, [this] { return token_read_asked_ || abandoned_; });
        if (!token_read_asked_)
            return;
    }
    StartupConfig config;
    try {
        config = resolve_startup_config(steps_.read_token(stored), env_api_base_, env_token_);
    } catch (...) {
        // As a token the keyring could not give: no saved session.
        root_logger.exception("saved session unreadable");
        config = resolve_startup_config(SessionFile{}, env_api_base_, env_token_);
    }
    // The start line before anything the window does with it.
    write_log_first_lines([&] { first_lines_(config); });
    deliver(config);
}

void StartupReads::deliver(const StartupConfig& config) {
    std::function<void(const StartupConfig&)> take;
    {
        std::lock_guard lock(mutex_);
        read_ = config;
        take = std::move(take_);
        take_ = nullptr;
    }
    if (take)
        take(config);
}

void StartupReads::begin_token_read() {
    {
        std::lock_guard lock(mutex_);
        token_read_asked_ = true;
    }
    token_read_changed_.notify_all();
}

StartupLook StartupReads::look() {
    start();
    // The fonts first: Qt's first text right after must find them read, not
    // read them again beside this thread.
    if (fonts_.valid())
        fonts_.get();
    return look_.get();
}

void StartupReads::when_read(std::function<void(const StartupConfig&)> take) {
    std::optional<StartupConfig> read;
    {
        std::lock_guard lock(mutex_);
        if (!read_) {
            take_ = std::move(take);
            return;
        }
        read = read_;
    }
    take(*read);
}

void StartupReads::finish_log() {
    std::optional<StartupConfig> ahead;
    {
        std::lock_guard lock(mutex_);
        if (read_)
            return;
        ahead = ahead_;
    }
    if (!ahead)
        return;
    write_log_first_lines([&] {
        StartupConfig unused = *ahead;
        unused.from_saved_session = false;
        first_lines_(unused);
        root_logger.warning(
            "the saved token had not been read by the end of the run: the saved session was "
            "not used");
    });
}

// The panel is what paints first.
static QWidget& first_painted(QMainWindow& window) {
    return window.centralWidget() ? *window.centralWidget() : window;
}

void set_app_icon_after_first_paint(QMainWindow& window) {
    // Installed after the window's own watch, so the icon is there for it.
    after_first_paint(first_painted(window), [] {
        const QIcon icon = _app_icon();
        if (!icon.isNull()) {
            QApplication::setWindowIcon(icon);
        } else {
            overlay_logger.warning("application icon assets/hintwell.ico not found");
        }
    });
}

OverlayWindow* make_overlay_window(StartupReads& reads) {
    const StartupLook look = reads.look();
    auto* window = new OverlayWindow(look.config.api_base, look.config.token, look.config.chat_id);
    set_app_icon_after_first_paint(*window);
    // Start-up has its burst of allocations behind it once the first frame
    // is out; from then on the heap is held for hours in calls and the tray.
    after_first_paint(first_painted(*window), [] { tune_heap_for_long_runs(); });
    if (look.token_pending) {
        window->expect_saved_token();
        // The keyring once the first frame is out, or a second after the
        // window is made should none come.
        after_first_paint(first_painted(*window), [&reads] { reads.begin_token_read(); });
        QTimer::singleShot(1000, window, [&reads] { reads.begin_token_read(); });
        reads.when_read([window = QPointer<OverlayWindow>(window)](const StartupConfig& config) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [window, config] {
                    if (window)
                        window->take_saved_session(config.api_base, config.token, config.chat_id);
                },
                Qt::QueuedConnection);
        });
    }
    return window;
}

void run_overlay(StartupReads& reads, int& argc, char** argv, const std::string& instance_channel) {
    int code = 1;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        load_qt_translations();

        // Never destroyed: the process ends below without running destructors.
        OverlayWindow* window = make_overlay_window(reads);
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

        reads.finish_log();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
}

}  // namespace hintwell
