// Start-up: environment, process log, start-up configuration and the run of
// the overlay application until the process ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/session_store.h"

class QMainWindow;

namespace hintwell {

class OverlayWindow;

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

// Until the log's first lines are written, the process log keeps what is
// written instead of writing it, except for the thread that writes them
// (pass_log_hold): the log opens with the start line however long the saved
// session takes to read, and what that thread reports before it (why a saved
// session could not be read) comes first, as it happened. `await_first_lines`
// serves a fatal message (Qt ends the process right after it): it makes the
// first lines come, and the kept records follow at once.
void hold_log(std::function<void()> await_first_lines);
// The calling thread's records go out while the log is held.
void pass_log_hold();
// Writes `first_lines` on this thread, then what was kept, in order, and
// ends the hold; false when they were written already (by another thread:
// the call waits for it then).
bool write_log_first_lines(const std::function<void()>& first_lines);
// Ends the hold without first lines (their read failed): what was kept goes out.
void end_log_hold();

// What the window is made with: the start-up configuration as far as it is
// known when the window is made.
struct StartupLook {
    StartupConfig config;
    // The saved session's token is still being read (the keyring): `config`
    // holds the saved address and chat id but no token, and the
    // configuration with the token follows (StartupReads::when_read).
    bool token_pending = false;
};

// What start-up reads without Qt, each on a thread of its own while Qt makes
// its application object: the font configuration and the saved session.
// session.json alone is a fast read; the token it names is a round trip to
// the keyring (DPAPI on Windows), which the window does not wait for: it is
// read once asked for (begin_token_read). The session's thread also writes
// the log's first lines, with the configuration once the token is read: the
// process log is held (hold_log) from the object's construction until then.
class StartupReads {
  public:
    struct Steps {
        std::function<StoredSession()> read_file = read_stored_session;
        std::function<SessionFile(const StoredSession&)> read_token = unprotect_session;
        std::function<void()> read_fonts;
    };

    // The environment's address and token (read_env_choice); `first_lines`
    // writes the log's first lines for a configuration.
    StartupReads(std::string env_api_base, std::string env_token, Steps steps,
                 std::function<void(const StartupConfig&)> first_lines);
    ~StartupReads();  // waits for what still runs
    StartupReads(const StartupReads&) = delete;
    StartupReads& operator=(const StartupReads&) = delete;

    // Starts both reads; later calls do nothing.
    void start();
    // Once the fonts and session.json are read (started here if need be):
    // the configuration, or, where a protected token is still to be read,
    // the look ahead of it. Rethrows what the file's read threw. Once.
    StartupLook look();
    // Gives the configuration with the saved token to `take` once it is
    // read: at once on this thread when it is, else later on the reading
    // thread. Once, after a look with a pending token.
    void when_read(std::function<void(const StartupConfig&)> take);
    // The end of the run: should the keyring never have answered, the log's
    // first lines now (the saved session unused) and what the log kept.
    void finish_log();
    // Lets the token's read begin. It loads libsecret and a dozen libraries
    // behind it, and loading them while Qt starts and builds the window held
    // the window up by milliseconds (the dynamic loader serves one thread at
    // a time): the window asks once it has painted. Later calls do nothing.
    void begin_token_read();

  private:
    void read_session();
    void deliver(const StartupConfig& config);

    const std::string env_api_base_;
    const std::string env_token_;
    Steps steps_;
    std::function<void(const StartupConfig&)> first_lines_;

    std::once_flag started_;
    std::promise<StartupLook> look_promise_;
    std::future<StartupLook> look_;
    std::future<void> session_;
    std::future<void> fonts_;

    std::mutex mutex_;                    // guards what follows
    std::optional<StartupConfig> ahead_;  // the look, while the token was pending
    std::optional<StartupConfig> read_;   // the configuration with the token
    std::function<void(const StartupConfig&)> take_;
    bool token_read_asked_ = false;
    bool abandoned_ = false;  // the owner goes: a read not begun is not
    std::condition_variable token_read_changed_;
};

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

// Makes the window from what `reads` knows by now, its icon set after its
// first paint. Where the saved session names a protected token, the token's
// read begins once the window has painted (or a second later, should it not)
// and the window gets it from the event loop.
OverlayWindow* make_overlay_window(StartupReads& reads);

// Runs the application and ends the process with the event loop's exit code,
// without waiting for worker threads. argc/argv go to the Qt application.
// The window is made from `reads` once the application object is (Qt's
// messages meanwhile held with the rest of the log, see hold_log). Requests
// on `instance_channel` (when not empty) show the window or quit.
[[noreturn]] void run_overlay(StartupReads& reads, int& argc, char** argv,
                              const std::string& instance_channel = {});

}  // namespace hintwell
