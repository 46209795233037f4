// Start-up: environment, process log, start-up configuration and the run of
// the overlay application until the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/session_store.h"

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
// Requests on `instance_channel` (when not empty) show the window or quit.
[[noreturn]] void run_overlay(const std::string& api_base, const std::string& bearer_token,
                              std::optional<std::int64_t> chat_id, int& argc, char** argv,
                              const std::string& instance_channel = {});

}  // namespace hintwell
