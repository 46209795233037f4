// Starts a program and reports how long after exec its window was first mapped,
// as the X server saw it: a MapNotify on the root window for a window of at
// least --min-size pixels each way whose _NET_WM_PID is the program's (or that
// has none). Prints "pid <pid>" at once and "map_ms <ms>" at the map, then
// waits for the program and exits with its status (or 124 when no window
// mapped in time, 125 on a set-up error).
//
//   footprint_map_watch [--timeout SECONDS] [--min-size PIXELS] -- program [args...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;  // the window may be gone by the time it is looked at
}

// The window's _NET_WM_PID; 0 when it has none.
long window_pid(Display* display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
        if (format == 32 && items == 1)
            pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return pid;
}

int usage() {
    std::fprintf(stderr,
                 "usage: footprint_map_watch [--timeout SECONDS] [--min-size PIXELS] -- program "
                 "[args...]\n");
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    double timeout_s = 30.0;
    int min_size = 100;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--") {
            ++first;
            break;
        }
        if (arg == "--timeout" && first + 1 < argc) {
            timeout_s = std::atof(argv[++first]);
        } else if (arg == "--min-size" && first + 1 < argc) {
            min_size = std::atoi(argv[++first]);
        } else {
            return usage();
        }
    }
    if (first >= argc)
        return usage();

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "footprint_map_watch: cannot open the X display\n");
        return 125;
    }
    XSetErrorHandler(ignore_x_errors);
    const Window root = DefaultRootWindow(display);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    const int x_fd = ConnectionNumber(display);

    const auto started = Clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("footprint_map_watch: fork");
        return 125;
    }
    if (child == 0) {
        close(x_fd);
        execvp(argv[first], argv + first);
        std::fprintf(stderr, "footprint_map_watch: cannot run %s: %s\n", argv[first],
                     std::strerror(errno));
        _exit(127);
    }
    std::printf("pid %d\n", static_cast<int>(child));
    std::fflush(stdout);

    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(timeout_s));
    bool mapped = false;
    while (!mapped) {
        if (XPending(display) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{x_fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                std::fprintf(stderr, "footprint_map_watch: the program ended before it mapped\n");
                return 124;
            }
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify)
            continue;
        const auto at = Clock::now();
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, event.xmap.window, &attributes))
            continue;
        if (attributes.width < min_size || attributes.height < min_size)
            continue;
        const long pid = window_pid(display, event.xmap.window, pid_atom);
        if (pid != 0 && pid != child)
            continue;
        mapped = true;
        std::printf("map_ms %.1f\n",
                    std::chrono::duration<double, std::milli>(at - started).count());
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    if (!mapped) {
        std::fprintf(stderr, "footprint_map_watch: no window mapped within %g s\n", timeout_s);
        kill(child, SIGTERM);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!mapped)
        return 124;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
