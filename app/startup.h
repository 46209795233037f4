// Start-up: environment, process log, start-up configuration and the run of
// the overlay application until the process ends.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "state/session_store.h"

class QMainWindow;

namespace hintwell {

// The first of the two variables that is set and not empty, then trimmed;
// empty when neither is. (A primary of blanks alone hides the fallback.)
std::string read_env_choice(const std::string& primary, const std::string& fallback);

// "Hintwell start api_base=... saved_session=True|False"
std::string start_line(const StartupConfig& config);

// The Qt platform of the window. In a Wayland session with XWayland there
// the window runs through XWayland, where it can place itself and stay on
// top; without XWayland it runs natively. A platform the user chose
// (QT_QPA_PLATFORM or -platform) always stands.
enum class QtPlatformChoice { as_chosen, xwayland, native_wayland };
QtPlatformChoice choose_qt_platform(bool wayland_session, bool x_display, bool user_chose);
// Whether Qt's own -platform option is among the arguments.
bool platform_argument_given(int argc, char** argv);

// Puts the platform choice above (and on Windows its font engine) into the
// environment for Qt. Before any other thread starts: it changes the
// environment. The line about it is written by log_qt_platform.
QtPlatformChoice apply_qt_platform(int argc, char** argv);
void log_qt_platform(QtPlatformChoice choice);

// Whether Qt changes the environment while it makes the application object:
// the X11 platform (and GTK's platform theme) take DESKTOP_STARTUP_ID out,
// the Wayland one XDG_ACTIVATION_TOKEN. A thread reading the environment
// meanwhile could miss another variable, so the reads below wait then.
bool qt_start_changes_environment();

// What start-up reads without Qt: the saved session (its token is a round
// trip to the keyring) and the font configuration (read_font_config_ahead),
// each on a thread of its own, so that both are done while the GUI thread
// makes the application object instead of before or after it.
class StartupReads {
  public:
    StartupReads(std::function<StartupConfig()> read_config, std::function<void()> read_fonts);
    ~StartupReads();  // waits for what still runs
    StartupReads(const StartupReads&) = delete;
    StartupReads& operator=(const StartupReads&) = delete;

    // Starts both reads; later calls do nothing.
    void start();
    // The configuration, once both reads are done (started here if need be);
    // rethrows what the read threw. Once.
    StartupConfig config();

  private:
    std::function<StartupConfig()> read_config_;
    std::function<void()> read_fonts_;
    std::future<StartupConfig> config_;
    std::future<void> fonts_;
};

// Until released, Qt's messages are kept instead of logged, so that the log
// opens with the start line however long the saved session takes to read.
// release_qt_messages() writes `first_lines` (once), then the kept messages
// in order; from then on they go straight to the log. A fatal message (Qt
// ends the process right after it) releases at once.
void hold_qt_messages(std::function<void()> first_lines);
void release_qt_messages();

// Sets the application icon from the event loop after `window` has painted
// for the first time (decoding it reads every size in the file), before the
// window's own steps after that paint, which take the icon from the
// application. Says so in the log when the icon file is missing.
void set_app_icon_after_first_paint(QMainWindow& window);

// The Qt platform on Windows unless the user chose one: the windows plugin
// with Qt's DirectWrite font engine.
inline constexpr std::string_view WINDOWS_QT_PLATFORM = "windows:fontengine=directwrite";

// Routes Qt's own warnings into the process log (logger "qt").
void install_qt_message_handler();

// Adds the log file (log_file_path()) to the process log's standard error;
// when it cannot be opened, says so there and goes on without it.
void start_log_file();

// A second start: asks the running copy on `channel` to show its window.
// The exit code: 0 when it answered, 1 when it did not.
int hand_over_to_running_instance(const std::string& channel);

// Loads Qt's own texts (standard dialogs, context menus) in Russian, the
// interface's language: "translations" beside the program first (Windows),
// then Qt's translations folder. Call with the application object alive.
bool load_qt_translations();

// Terminates the audio library; a failure is logged and otherwise ignored.
void _terminate_audio_backend();

// Runs the application and ends the process with the event loop's exit code,
// without waiting for worker threads. argc/argv go to the Qt application.
// `begin` is called once the application object is made, while Qt's messages
// are held (hold_qt_messages): it writes the log's first lines and returns
// the configuration the window is made with. Requests on `instance_channel`
// (when not empty) show the window or quit.
[[noreturn]] void run_overlay(const std::function<StartupConfig()>& begin, int& argc, char** argv,
                              const std::string& instance_channel = {});

}  // namespace hintwell
