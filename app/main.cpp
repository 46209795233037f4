// Hintwell: start-up and the overlay application.
#include <string>

#include "app/dotenv.h"
#include "app/startup.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/font_config.h"
#include "platform/instance.h"
#include "platform/program_dir.h"
#include "state/session_store.h"

int main(int argc, char** argv) {
    using namespace hintwell;
    share_heaps_between_threads();  // before any thread
    const auto dotenv_reports = load_dotenv_files(program_dir());

    set_log_threshold(LogLevel::Info);
    set_log_sink(write_log_to_stderr);
    install_qt_message_handler();

    // One copy per user: a second start brings the running one's window to
    // the front and ends. Held until the process ends.
    const InstanceNames instance = instance_names(session_dir());
    static const InstanceLock instance_lock(instance.lock);
    if (!instance_lock.owned())
        return hand_over_to_running_instance(instance.channel);
    // Only the running copy writes the file (and rotates it).
    start_log_file();
    if (!instance_lock.error().empty())
        root_logger.warning(
            format_s("single-instance lock unavailable: %s", {instance_lock.error()}));

    const std::string env_api_base = read_env_choice("HINTWELL_API_BASE", "API_BASE");
    const std::string env_token = read_env_choice("HINTWELL_BEARER_TOKEN", "WEB_SESSION_TOKEN");
    // Before the reads' threads: it changes the environment.
    const QtPlatformChoice platform = apply_qt_platform(argc, argv);

    // The log's first lines, in this order, once the saved session is read.
    const auto first_lines = [&dotenv_reports, platform](const StartupConfig& config) {
        root_logger.info(start_line(config));
        for (const auto& report : dotenv_reports) {
            // Line numbers only: the lines may hold secrets.
            std::string numbers;
            for (int n : report.bad_lines) {
                if (!numbers.empty())
                    numbers += ", ";
                numbers += std::to_string(n);
            }
            root_logger.warning(format_s("%s: lines ignored (not KEY=VALUE): %s",
                                         {path_text(report.path), numbers}));
        }
        log_qt_platform(platform);
    };
    StartupReads::Steps steps;
    steps.read_fonts = read_font_config_ahead;
    StartupReads reads(env_api_base, env_token, std::move(steps), first_lines);
    if (!qt_start_changes_environment())
        reads.start();
    run_overlay(reads, argc, argv, instance.channel);
}
