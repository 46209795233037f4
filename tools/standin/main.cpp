// hintwell-standin: a local stand-in of the Hintwell service for demos,
// development and manual tests. Prints its URL on the first line of standard
// output once it accepts connections, then the sign-in code; runs until
// interrupted.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "tools/standin/standin_server.h"

namespace {

// Goes to standard output for --help and to standard error after a bad option, hence the stream
// parameter.
void usage(std::ostream& out) {
    out << "usage: hintwell-standin [--port N] [--cert FILE --key FILE] [--code DIGITS]\n"
           "                        [--token TOKEN] [--transcript TEXT] [--hint TEXT] [--credits "
           "N]\n"
           "                        [--drip-ms N] [--quiet] [--faults PLAN] [--numbered]\n"
           "                        [--request-log FILE] [--keep-alive SECONDS]\n"
           "  Serves a stand-in of the Hintwell service on 127.0.0.1 (HTTPS with --cert/--key).\n"
           "  Sign in with the code (default 123456); the hint stream drips every --drip-ms.\n"
           "  PLAN: seed=N,stt-error=R,cut=R,slow=R,slow-ms=N,no-credits-at=N,sign-out-at=N\n";
}

// "seed=7,stt-error=0.05,cut=0.03,slow=0.02,slow-ms=30000,no-credits-at=40,sign-out-at=90"
hintwell::standin::FaultPlan parse_fault_plan(const std::string& text) {
    hintwell::standin::FaultPlan plan;
    std::size_t from = 0;
    // Runs while from is at most the length, so the last item is read too. For "cut=1,seed=7" (12
    // bytes) the commas are found at 5 and, as npos clamped to the length, at 12; from then
    // becomes 13 and the loop ends. An empty text gives one empty item, which is skipped, and the
    // default plan comes back.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        from = comma + 1;
        if (item.empty())
            continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument("--faults: " + item + " needs a value");
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        // The negated range test also refuses NaN, which std::stod accepts as "nan" and for which
        // both comparisons are false.
        const auto rate = [&] {
            const double r = std::stod(value);
            if (!(r >= 0.0 && r <= 1.0))
                throw std::invalid_argument("--faults: " + key + " must be within 0..1");
            return r;
        };
        // The std::sto* functions throw on text that does not start with a number or does not fit.
        // Those exceptions reach main's handler just like the ones thrown here. A key given twice
        // keeps its last value.
        if (key == "seed") {
            plan.seed = std::stoull(value);
        } else if (key == "stt-error") {
            plan.stt_error = rate();
        } else if (key == "cut") {
            plan.stream_cut = rate();
        } else if (key == "slow") {
            plan.stream_slow = rate();
        } else if (key == "slow-ms") {
            plan.slow_for = std::chrono::milliseconds(std::stoll(value));
        } else if (key == "no-credits-at") {
            plan.no_credits_at = std::stoul(value);
        } else if (key == "sign-out-at") {
            plan.sign_out_at = std::stoul(value);
        } else {
            throw std::invalid_argument("--faults: unknown item " + key);
        }
    }
    return plan;
}

bool six_digits(const std::string& code) {
    if (code.size() != 6)
        return false;
    for (char c : code) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hintwell::standin;
    Options options;
    // Set before the options are read, so that --quiet can turn it off.
    options.log_requests = true;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Takes the next argument and moves i past it, so the loop does not read it as an
            // option. Whatever follows is taken as it stands: "--token --quiet" sets the token to
            // "--quiet".
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--port") {
                options.port = std::stoi(value());
            } else if (arg == "--cert") {
                options.cert_file = value();
            } else if (arg == "--key") {
                options.key_file = value();
            } else if (arg == "--code") {
                options.code = value();
            } else if (arg == "--token") {
                options.token = value();
            } else if (arg == "--transcript") {
                options.transcript = value();
            } else if (arg == "--hint") {
                options.hint = value();
            } else if (arg == "--credits") {
                options.credits = std::stod(value());
            } else if (arg == "--drip-ms") {
                options.drip_delay = std::chrono::milliseconds(std::stoi(value()));
            } else if (arg == "--faults") {
                options.faults = parse_fault_plan(value());
            } else if (arg == "--keep-alive") {
                options.keep_alive = std::chrono::seconds(std::stoi(value()));
            } else if (arg == "--numbered") {
                options.numbered_transcripts = true;
            } else if (arg == "--request-log") {
                options.request_log = value();
            } else if (arg == "--quiet") {
                options.log_requests = false;
            } else if (arg == "--help" || arg == "-h") {
                // Ends at once: later arguments are not looked at and no server is started.
                usage(std::cout);
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        // The two differ in emptiness exactly when one of them was given without the other. Both
        // empty means plain HTTP, both set means HTTPS.
        if (options.cert_file.empty() != options.key_file.empty()) {
            throw std::invalid_argument("--cert and --key go together");
        }
        if (!six_digits(options.code))
            throw std::invalid_argument("--code must be six digits");
        // Clients send the token after "Bearer " in a header line, where a space or a line break
        // could not be part of one word.
        if (options.token.empty() || options.token.find_first_of("\r\n ") != std::string::npos) {
            throw std::invalid_argument("--token must be one word");
        }
    } catch (const std::exception& error) {
        std::cerr << "hintwell-standin: " << error.what() << "\n";
        usage(std::cerr);
        // Status 2 stands for a bad command line; a server that fails to start gives 1 below.
        return 2;
    }

#if !defined(_WIN32)
    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // New threads inherit this mask. Without it a signal could reach one of the server's threads
    // and end the process by its default action, before server.stop() runs.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

    try {
        StandinServer server(options);
        // The constructor has bound the port by now, so with port 0 the URL already holds the
        // number the system chose. std::endl flushes, which lets a program reading through a pipe
        // see the line at once.
        std::cout << server.url() << std::endl;
        std::cout << "code " << options.code << std::endl;
#if !defined(_WIN32)
        int received = 0;
        // A signal that came after the mask was set is still pending, so this returns immediately
        // for it.
        sigwait(&signals, &received);
#else
        std::string line;
        // Lines typed here are ignored; the end of standard input is what stops the server.
        while (std::getline(std::cin, line)) {
        }
#endif
        server.stop();
    } catch (const std::exception& error) {
        std::cerr << "hintwell-standin: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
