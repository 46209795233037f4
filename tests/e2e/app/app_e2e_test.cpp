// The real hintwell executable on the test display (Xvfb with a tray host).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/hung_socket.h"
#include "support/test_support.h"

namespace hintwell::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Beside the build directory, not inside it; the screenshot and the benchmark figures stay there
// after the run.
fs::path artifacts_dir() {
    const fs::path dir = fs::path(HINTWELL_BINARY_DIR).parent_path() / "artifacts";
    fs::create_directories(dir);
    return dir;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A service that accepts connections and never answers.
class StalledService {
  public:
    // Port 0 lets the system pick a free port, and getsockname reads back which one, so test runs
    // side by side do not compete for a fixed number.
    StalledService() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Accepted connections are kept open in clients_. Closing them would give the program an
        // error at once, while the tests need its requests to hang.
        thread_ = std::thread([this] {
            for (;;) {
                const int client = accept(fd_, nullptr, nullptr);
                // The destructor's shutdown makes accept fail, which is how the thread ends.
                if (client < 0)
                    return;
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
            }
        });
    }
    ~StalledService() {
        // The shutdown wakes a thread blocked in accept, which closing the descriptor alone need
        // not do. The join comes before the loop over clients_, so nothing can add to the list
        // while it is being closed.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int c : clients_)
            close(c);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> clients_;
};

// One run of the program. What it wrote to standard error is printed when the
// run ends, to read alongside a failure.
class Program : public ChildProcess {
  public:
    Program(const std::string& exe, const Env& env) : ChildProcess({exe}, env) {}
    ~Program() override {
        stop();
        for (const auto& line : err_lines())
            std::fprintf(stderr, "  hintwell| %s\n", line.c_str());
    }
};

// The program's windows come and go while a test walks the tree; a window
// gone meanwhile reads as absent instead of ending the test process.
int ignore_x_errors(Display*, XErrorEvent*) {
    // Xlib ignores the value. The call that failed still reports it through its own result, which
    // the readers below turn into an empty value, absent or 0.
    return 0;
}

// The test display, read with Xlib.
class XDisplay {
  public:
    XDisplay() : d_(XOpenDisplay(nullptr)) {
        // The handler belongs to the whole process, not to this connection, and replaces the
        // default one, which exits on an error.
        XSetErrorHandler(ignore_x_errors);
        if (d_)
            root_ = DefaultRootWindow(d_);
    }
    ~XDisplay() {
        if (d_)
            XCloseDisplay(d_);
    }
    explicit operator bool() const { return d_ != nullptr; }
    ::Display* raw() const { return d_; }
    Window root() const { return root_; }

    Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

    // The values of a property of 32-bit items, at most the first 64. A window without the
    // property, or one already gone, gives an empty list.
    std::vector<long> cardinals(Window w, const char* property) const {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> result;
        if (XGetWindowProperty(d_, w, atom(property), 0, 64, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            data && format == 32) {
            // Xlib hands out format 32 data as an array of long, even where long has 64 bits, so
            // reading it as 32-bit integers would give wrong values.
            const long* values = reinterpret_cast<const long*>(data);
            result.assign(values, values + count);
        }
        // Data may come back in another format too, so it is freed outside the branch that uses
        // it.
        if (data)
            XFree(data);
        return result;
    }

    std::string name(Window w) const {
        char* name = nullptr;
        std::string result;
        if (XFetchName(d_, w, &name) && name)
            result = name;
        if (name)
            XFree(name);
        return result;
    }

    // Absent for a window that does not carry the property, so such a window is never taken for
    // the program's.
    std::optional<long> pid(Window w) const {
        const auto v = cardinals(w, "_NET_WM_PID");
        if (v.empty())
            return std::nullopt;
        return v[0];
    }

    // Gives 0 for a window that is gone. That differs from the root, so main_window rejects it;
    // docked_windows, which looks for a parent other than the root, relies on its viewable check
    // to drop it.
    Window parent(Window w) const {
        Window root_return = 0, parent_return = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d_, w, &root_return, &parent_return, &children, &n))
            return 0;
        if (children)
            XFree(children);
        return parent_return;
    }

    // Every window below the root, parents ahead of their children; the root itself is not in the
    // list.
    std::vector<Window> all_windows() const {
        std::vector<Window> out;
        collect(root_, out);
        return out;
    }

    // IsViewable asks for mapped ancestors as well: a mapped icon inside an unmapped tray does not
    // count.
    bool viewable(Window w) const {
        XWindowAttributes a{};
        return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }

    // Position on the root window and size.
    std::optional<std::array<int, 4>> geometry(Window w) const {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a))
            return std::nullopt;
        // The attributes give a position relative to the parent, which for a docked icon is a
        // window of the tray host. Translating the window's own corner gives screen coordinates:
        // an icon at 2,3 in a tray window at 100,0 comes out as 102,3.
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child);
        return std::array<int, 4>{x, y, a.width, a.height};
    }

    // The program's main window: a top-level window of that process named "Hintwell".
    std::optional<Window> main_window(pid_t pid) const {
        // The parent check expects a display where top-level windows stay directly under the root;
        // a window manager that puts them into frames of its own would make this find nothing.
        for (Window w : all_windows()) {
            if (pid_of(w) == pid && name(w) == "Hintwell" && parent(w) == root_)
                return w;
        }
        return std::nullopt;
    }

    // Windows of the process that a tray host has taken in (reparented away from the root).
    std::vector<Window> docked_windows(pid_t pid, Window main) const {
        std::vector<Window> out;
        for (Window w : all_windows()) {
            if (w != main && pid_of(w) == pid && parent(w) != root_ && viewable(w))
                out.push_back(w);
        }
        return out;
    }

    // The request a window manager sends when its close button is used. The program decides what
    // to do with it, unlike a forced kill of its connection.
    void send_delete_window(Window w) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = atom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &event);
        // Without the flush the event could wait in Xlib's buffer until some later call, and the
        // test would watch for an effect of something not yet sent.
        XFlush(d_);
    }

  private:
    std::optional<long> pid_of(Window w) const { return pid(w); }

    // Depth first over the tree. A window that vanishes during the walk ends only its own branch.
    void collect(Window w, std::vector<Window>& out) const {
        Window root_return, parent_return;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d_, w, &root_return, &parent_return, &children, &n))
            return;
        for (unsigned int i = 0; i < n; ++i) {
            out.push_back(children[i]);
            collect(children[i], out);
        }
        if (children)
            XFree(children);
    }

    ::Display* d_ = nullptr;
    Window root_ = 0;
};

// Polls every 5 ms. The condition runs many times, so the callers' lambdas may store what they
// found in captured variables, each call writing over the last.
template <class F>
bool eventually(F condition, Clock::duration limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the deadline, for a condition that came true during the last sleep.
    return condition();
}

// Waits for the command to finish. The result is the wait status of the shell, so 0 means success,
// but another value is not the exit code as such.
int run(const std::string& command) {
    return std::system(command.c_str());
}

// The program under test; HINTWELL_E2E_EXE picks another build (a release
// build for the start-up figures).
std::string program_path() {
    // A variable set to an empty text counts as unset.
    const char* other = std::getenv("HINTWELL_E2E_EXE");
    return other && *other ? other : HINTWELL_EXE;
}

// Coordinates are those of the root window, as geometry gives them. Button 1 is the left one, 3
// the right one.
void click(int x, int y, int button) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
        std::to_string(button));
}

// Each test gets a fresh fixture, and with it a service and a display connection of its own. A
// Program is a local of the test body, so it has ended before the service it talks to is torn
// down.
class AppE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !display_) {
            // A skip in SetUp keeps the test body from running, so the bodies may use display_
            // without checking it.
            GTEST_SKIP() << "no X display (run inside scripts/test-env.sh)";
        }
    }

    // The entries with std::nullopt name variables the program is to start without, whatever the
    // surrounding shell has set. The tests copy this map and change single entries.
    std::map<std::string, std::optional<std::string>> base_env() const {
        return {
            {"QT_QPA_PLATFORM", "xcb"},          {"HINTWELL_API_BASE", service_.base()},
            {"API_BASE", std::nullopt},          {"HINTWELL_BEARER_TOKEN", "e2e-saved-token"},
            {"WEB_SESSION_TOKEN", std::nullopt}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt},
        };
    }

    std::optional<Window> wait_for_main(Program& program) {
        std::optional<Window> found;
        // Asks for a viewable window, since a window exists in the tree before it is mapped.
        eventually([&] {
            found = display_.main_window(program.pid());
            return found && display_.viewable(*found);
        });
        return found;
    }

    TempHome home_;
    StalledService service_;
    XDisplay display_;
};

// One run taken through its whole life: start, close to the tray, restore by a left click, and
// exit from the tray menu. The steps build on each other, so most of them stop the test on
// failure.
TEST_F(AppE2E, StartsFramelessInTheTrayAndClosingOnlyHides) {
    Program program(program_path(), base_env());
    const auto main = wait_for_main(program);
    ASSERT_TRUE(main) << "the window was never mapped";

    // The first log line is the start line.
    ASSERT_TRUE(eventually([&] { return !program.err_lines().empty(); }));
    // The whole line has to match, so nothing may follow the last word. saved_session is False
    // although the environment supplies a token: only a token from session.json counts as saved.
    const std::regex start(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] root: Hintwell start api_base=)" +
        service_.base() + " saved_session=False");
    EXPECT_TRUE(std::regex_match(program.err_lines().front(), start))
        << program.err_lines().front();

    EXPECT_EQ(display_.name(*main), "Hintwell");
    // The first value says which of the others apply, and the third is the decorations. A 0 there
    // means "none" only when the bit of value 2 is set in the first, hence both checks.
    const auto motif = display_.cardinals(*main, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2) << "decorations hint present";
    EXPECT_EQ(motif[2], 0) << "no decorations: frameless";
    const auto geometry = display_.geometry(*main);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(*geometry, (std::array<int, 4>{40, 80, 500, 560}));

    // The tray host has taken in the program's icon.
    std::vector<Window> docked;
    ASSERT_TRUE(eventually([&] {
        docked = display_.docked_windows(program.pid(), *main);
        return !docked.empty();
    })) << "no tray icon docked";
    EXPECT_FALSE(program.err_contains("Трей недоступен"));

    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let it paint
    const fs::path shot = artifacts_dir() / "window.png";
    // The window at 40,80 of 500x560 with a margin of 10 pixels on each side: 40-10=30, 80-10=70,
    // 500+20=520 and 560+20=580.
    run("import -window root -crop 520x580+30+70 +repage '" + shot.string() + "'");
    EXPECT_TRUE(fs::exists(shot));

    // A close from outside hides the window; the process lives on.
    display_.send_delete_window(*main);
    ASSERT_TRUE(eventually([&] { return !display_.viewable(*main); }));
    // A process that quit would also make the window disappear, so a pause gives it time to end
    // before the check that it is alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(program.alive());

    // A left click on the tray icon brings it back.
    const auto icon = display_.geometry(docked.front());
    ASSERT_TRUE(icon);
    // The middle of the icon: 22x22 at 100,0 is clicked at 111,11. The same geometry serves the
    // right click further down.
    click((*icon)[0] + (*icon)[2] / 2, (*icon)[1] + (*icon)[3] / 2, 1);
    ASSERT_TRUE(eventually([&] { return display_.viewable(*main); }))
        << "tray click did not restore";

    // Hidden again, then "Выход" from the tray menu ends the program.
    display_.send_delete_window(*main);
    // The window has to be seen hidden first, so that the right click below comes after the close
    // has taken effect.
    ASSERT_TRUE(eventually([&] { return !display_.viewable(*main); }));
    click((*icon)[0] + (*icon)[2] / 2, (*icon)[1] + (*icon)[3] / 2, 3);
    std::optional<Window> menu;
    // The menu is recognised as a further viewable window of the process directly under the root.
    // The docked icon does not match, as its parent belongs to the tray host.
    ASSERT_TRUE(eventually([&] {
        for (Window w : display_.all_windows()) {
            if (w != *main && display_.pid(w) == program.pid() &&
                display_.parent(w) == display_.root() && display_.viewable(w)) {
                menu = w;
                return true;
            }
        }
        return false;
    })) << "the tray menu did not open";
    const auto menu_geometry = display_.geometry(*menu);
    ASSERT_TRUE(menu_geometry);
    const auto [mx, my, mw, mh] = *menu_geometry;
    // "Выход" is the last entry.
    const auto pressed = Clock::now();
    // Measured from the bottom edge, so the click meets the last entry however many stand above
    // it.
    click(mx + mw / 2, my + mh - 12, 1);
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(2)))
        << "still running " << ms_since(pressed) << " ms after Выход";
    EXPECT_EQ(program.exit_code(), 0);
}

// The service holds its connections without an answer, so an exit that waited for a running
// request to finish would go past the two seconds.
TEST_F(AppE2E, ExitButtonEndsTheProcessWhileAWorkerWaitsOnTheService) {
    auto env = base_env();
    // Makes Qt offer its widgets to assistive tools even when none is running, which is how a
    // script outside the process can press a button by its name.
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    Program program(program_path(), env);
    ASSERT_TRUE(wait_for_main(program));

    const std::string script = std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/app/press_button.py";
    // Taken before the script starts, so the time printed on failure includes the script's own;
    // the two-second limit begins only after the script has returned.
    const auto pressed = Clock::now();
    ASSERT_EQ(
        run("/usr/bin/python3 '" + script + "' " + std::to_string(program.pid()) + " 'Выход' 20"),
        0);
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(2)))
        << "still running " << ms_since(pressed) << " ms after Выход";
    EXPECT_EQ(program.exit_code(), 0);
}

// ---- a sound server that takes connections and never answers ----

std::string script_of(const std::string& dir, const char* name) {
    return "/usr/bin/python3 '" + dir + name + "' ";
}

class HungSoundE2E : public AppE2E {
  protected:
    // The program with the sound server hung, its window mapped and its
    // device listing waiting on the server.
    std::unique_ptr<Program> start() {
        // PULSE_SERVER leads the program to the socket in dir_ instead of the sound server of the
        // machine.
        auto env = base_env();
        env["PULSE_SERVER"] = sound_.pulse_address();
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        auto program = std::make_unique<Program>(program_path(), env);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one. A failed check is recorded and the test goes on with the
        // program.
        EXPECT_TRUE(wait_for_main(*program)) << "the window was never mapped";
        // Waits for the connection itself: leaving before it was made would say nothing about an
        // exit during a waiting listing.
        EXPECT_TRUE(eventually([&] { return sound_.accepted() > 0; }))
            << "nothing asked the sound server";
        return program;
    }
    std::string script(const char* name) const {
        return "/usr/bin/python3 '" + std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/" + name +
               "' ";
    }

    void TearDown() override {
        // Runs before the members are destroyed, so sound_ still exists here. The error code keeps
        // a failed removal from throwing.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Must stay ahead of sound_: members are built in the order they are declared, and the socket
    // is made inside this directory.
    const fs::path dir_ = make_temp_dir("hintwell-hung-e2e");
    HungSocket sound_{dir_ / "native"};
};

// Here the wait is on the sound server as well as on the service. The press also shows that the
// window still reacts while the listing hangs.
TEST_F(HungSoundE2E, ExitButtonEndsTheProcessWhileTheListingWaits) {
    auto program = start();
    const auto pressed = Clock::now();
    ASSERT_EQ(run(script("app/press_button.py") + std::to_string(program->pid()) + " 'Выход' 20"),
              0)
        << "the window did not answer";
    ASSERT_TRUE(program->wait_exit(std::chrono::seconds(2)))
        << "still running " << ms_since(pressed) << " ms after Выход";
    EXPECT_EQ(program->exit_code(), 0);
}

// The listing gives up within its time-outs and says why in the status.
TEST_F(HungSoundE2E, ListingEndsInACaptureStatus) {
    auto program = start();
    // The pair holds the text the script printed and its exit status, 0 when a label with that
    // beginning was found.
    const auto [status, found] = command_output(script("auth/read_label.py") +
                                                std::to_string(program->pid()) + " 'Захват: ' 40");
    ASSERT_EQ(found, 0) << "no capture status";
    // More than the bare prefix, so some reason stands after it. Both sizes count UTF-8 bytes,
    // which keeps the comparison fair for Cyrillic text.
    EXPECT_GT(status.size(), std::string("Захват: ").size()) << status;
    ASSERT_EQ(run(script("app/press_button.py") + std::to_string(program->pid()) + " 'Выход' 20"),
              0);
    EXPECT_TRUE(program->wait_exit(std::chrono::seconds(2)));
}

// Whatever the sound libraries probe on the way to a device list and a
// capture, none of it reaches standard error: with the server answering and
// with none at all (where PortAudio probes ALSA and JACK).
TEST_F(AppE2E, NoSoundLibraryNoiseOnStandardError) {
    const std::string dir = std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/";
    const std::regex noise(
        R"(ALSA lib|jack server|JackShm|Cannot connect to server|Expression '.*' failed in)");
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "server answering" : "no server");
        auto env = base_env();
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        // An address in a directory that does not exist. Leaving the variable unset would let the
        // library look for its default server.
        if (!server)
            env["PULSE_SERVER"] = "unix:/nonexistent/hintwell-no-pulse/native";
        Program program(program_path(), env);
        ASSERT_TRUE(wait_for_main(program));
        const std::string pid = std::to_string(program.pid());
        // "Слушать" answers once the device list is in; the start probes too.
        bool answered = false;
        // A press made before the device list is in may lead to neither label, so the button is
        // pressed again, up to 20 times.
        for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
            ASSERT_EQ(run(script_of(dir, "app/press_button.py") + pid + " 'Слушать' 20"), 0);
            for (const char* prefix : {"Слушаю", "Захват: "}) {
                // Either label will do, as the test is about the output and not about a working
                // capture; with no server a failure is a proper answer. Once one is found, the ||
                // skips the remaining script runs.
                answered = answered || command_output(script_of(dir, "auth/read_label.py") + pid +
                                                      " '" + prefix + "' 1")
                                               .second == 0;
            }
        }
        ASSERT_TRUE(answered) << "listening never started or failed";
        ASSERT_EQ(run(script_of(dir, "app/press_button.py") + pid + " 'Выход' 20"), 0);
        ASSERT_TRUE(program.wait_exit(std::chrono::seconds(5)));
        // Read after the exit, so that what the libraries print while shutting down is checked
        // too.
        for (const auto& line : program.err_lines())
            EXPECT_FALSE(std::regex_search(line, noise)) << line;
    }
}

TEST_F(AppE2E, StartsWithoutIconWithJunkDotenvAndDamagedPreferences) {
    // A copy of the program in a directory without "assets", beside a .env
    // that has junk lines and supplies the address.
    const fs::path dir = make_temp_dir("hintwell-e2e-bare") / "bin";
    fs::create_directories(dir);
    fs::copy_file(program_path(), dir / "hintwell");
    // The address comes with "export", quotes and a trailing slash, yet the start line below must
    // show it bare, as service_.base() gives it.
    write_text(dir / ".env", "# settings\nthis line is junk\nexport HINTWELL_API_BASE=\"" +
                                 service_.base() + "/\"\nHINTWELL_BEARER_TOKEN=from-dotenv\n");
    // Not valid JSON: the program has to start with default preferences instead of failing.
    write_text(home_.state_dir() / "prefs.json", "{ damaged");

    auto env = base_env();
    // Taken out of the environment so that only the .env file can supply the address. The token is
    // set in both places under different values, so that the checks below can tell if either one
    // reaches the log.
    env["HINTWELL_API_BASE"] = std::nullopt;
    env["HINTWELL_BEARER_TOKEN"] = "from-environment";
    Program program((dir / "hintwell").string(), env);
    ASSERT_TRUE(wait_for_main(program));
    // The icon message is waited for; the checks after it look at the lines collected by then
    // without waiting again.
    ASSERT_TRUE(eventually([&] { return program.err_contains("not found"); }));

    EXPECT_NE(
        program.err_lines().front().find("api_base=" + service_.base() + " saved_session=False"),
        std::string::npos)
        << program.err_lines().front();
    EXPECT_TRUE(program.err_contains("lines ignored (not KEY=VALUE): 2"));
    EXPECT_FALSE(program.err_contains("from-dotenv"));
    EXPECT_FALSE(program.err_contains("from-environment"));
    EXPECT_TRUE(program.err_contains("application icon assets/hintwell.ico not found"));
    EXPECT_TRUE(program.alive());
    // dir is the "bin" inside the temporary directory, so its parent is what has to go. The
    // program is still running, which Linux allows for a deleted executable.
    fs::remove_all(dir.parent_path());
}

// One copy per user: a second start brings the hidden window back and ends
// with code 0, without a window of its own.
TEST_F(AppE2E, ASecondStartBringsTheRunningWindowBackAndEnds) {
    Program first(program_path(), base_env());
    const auto main = wait_for_main(first);
    ASSERT_TRUE(main) << "the window was never mapped";
    // The icon is awaited before the window is closed, so that the program already has a tray to
    // hide into.
    ASSERT_TRUE(eventually([&] { return !display_.docked_windows(first.pid(), *main).empty(); }))
        << "no tray icon docked";
    display_.send_delete_window(*main);
    // The window must be seen hidden first, otherwise finding it viewable later would not prove
    // that the second start brought it back.
    ASSERT_TRUE(eventually([&] { return !display_.viewable(*main); }));

    const auto started = Clock::now();
    Program second(program_path(), base_env());
    ASSERT_TRUE(second.wait_exit(std::chrono::seconds(15))) << "the second start kept running";
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(second.err_contains("Hintwell is already running"));
    EXPECT_TRUE(eventually([&] { return display_.viewable(*main); }))
        << "the hidden window did not come back";
    // Runs from just before the second start until the window is seen again, so it includes the
    // wait for the second process to end.
    std::printf("BENCH second_start_to_window_ms %.1f ms\n", ms_since(started));
    EXPECT_TRUE(first.alive());
    EXPECT_TRUE(first.err_contains("a second start asked for the window"));
    // Only the running copy writes the log file.
    const std::string log = read_text(home_.path() / ".local/state/hintwell/hintwell.log");
    EXPECT_EQ(log.find("already running"), std::string::npos);
}

// A copy that crashed leaves its socket behind; the next start runs all the same.
TEST_F(AppE2E, AStartAfterACrashIsNotBlocked) {
    {
        Program crashed(program_path(), base_env());
        // The window is awaited so that the kill meets a copy that is fully up; killed earlier, it
        // might not have made its socket yet.
        ASSERT_TRUE(wait_for_main(crashed));
        ::kill(crashed.pid(), SIGKILL);
        // SIGKILL cannot be caught, so no clean-up code of the program runs and its socket file
        // stays on disk.
        ASSERT_TRUE(crashed.wait_exit(std::chrono::seconds(5)));
    }
    bool left_behind = false;
    // Looks for what the crash should have left. Without a stale socket the start below would be
    // an ordinary one.
    for (const auto& entry : fs::directory_iterator(std::getenv("XDG_RUNTIME_DIR"))) {
        const std::string name = entry.path().filename().string();
        left_behind = left_behind || (name.starts_with("hintwell-") && name.ends_with(".sock"));
    }
    EXPECT_TRUE(left_behind) << "no socket left by the crash: the test proves nothing";

    Program next(program_path(), base_env());
    ASSERT_TRUE(wait_for_main(next)) << "the start after a crash showed no window";
    EXPECT_TRUE(next.alive());
    // Showing a window is not enough: the new copy must also have taken over the channel. A
    // further start ends with 0 only if it reaches a running copy there.
    Program second(program_path(), base_env());
    ASSERT_TRUE(second.wait_exit(std::chrono::seconds(15)));
    EXPECT_EQ(second.exit_code(), 0) << "the new copy does not answer on the channel";
}

// "Открыть журнал" in the tray menu opens the log's folder (with the
// desktop's opener; a stand-in for xdg-open here records what it was given).
TEST_F(AppE2E, TrayOpensTheLogFolder) {
    const fs::path bin = make_temp_dir("hintwell-e2e-opener");
    const fs::path opened = bin / "opened.txt";
    // The script appends its first argument as a line to opened.txt, so a second call would show
    // up as a second line and fail the comparison below.
    write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    // A search through PATH passes over files that are not executable.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto env = base_env();
    // Placed in front, so this xdg-open is found before the desktop's own, while other programs
    // are still found in the rest of PATH.
    env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    Program program(program_path(), env);
    const auto main = wait_for_main(program);
    ASSERT_TRUE(main);
    std::vector<Window> docked;
    ASSERT_TRUE(eventually([&] {
        docked = display_.docked_windows(program.pid(), *main);
        return !docked.empty();
    }));
    const auto icon = display_.geometry(docked.front());
    ASSERT_TRUE(icon);
    click((*icon)[0] + (*icon)[2] / 2, (*icon)[1] + (*icon)[3] / 2, 3);
    // The keys sent below go to whatever is open, so the menu has to be on the screen first.
    ASSERT_TRUE(eventually([&] {
        for (Window w : display_.all_windows()) {
            if (w != *main && display_.pid(w) == program.pid() &&
                display_.parent(w) == display_.root() && display_.viewable(w))
                return true;
        }
        return false;
    })) << "the tray menu did not open";
    // From the bottom: "Выход", then "Открыть журнал".
    run("xdotool key Up Up Return");
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); })) << "nothing was opened";
    // A file URL of the folder, not of the log file in it, and given just once.
    EXPECT_EQ(read_text(opened),
              "file://" + (home_.path() / ".local/state/hintwell").string() + "\n");
    EXPECT_TRUE(fs::is_directory(home_.path() / ".local/state/hintwell"));
    fs::remove_all(bin);
}

TEST_F(AppE2E, StartupBenchmark) {
    // Process start to the window mapped, watched through the X server's events.
    XSelectInput(display_.raw(), display_.root(), SubstructureNotifyMask);
    // Waits until the server has taken the selection, and True drops events already queued, so
    // older windows do not enter the measurement.
    XSync(display_.raw(), True);
    Program program(program_path(), base_env());
    double mapped_ms = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (mapped_ms < 0 && Clock::now() < deadline) {
        // XPending keeps XNextEvent from blocking, so the deadline is still checked when no events
        // come.
        while (XPending(display_.raw())) {
            XEvent event;
            XNextEvent(display_.raw(), &event);
            // Other windows of the display send events here too, so both the name and the process
            // have to match.
            if (event.type == MapNotify && display_.name(event.xmap.window) == "Hintwell" &&
                display_.pid(event.xmap.window) == program.pid()) {
                mapped_ms = ms_since(program.started());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(mapped_ms, 0) << "the window was never mapped";

    // Memory is read about three seconds after the start, however long the window took: mapped at
    // 400 ms, it sleeps another 2600 ms. A negative rest returns at once.
    std::this_thread::sleep_for(std::chrono::seconds(3) -
                                std::chrono::milliseconds(static_cast<int>(mapped_ms)));
    long rss_kb = -1;
    std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        // From "VmRSS:   51200 kB" the first six characters are cut; std::stol skips the blanks
        // and stops at the unit, giving 51200, printed as 50.0 MB. If no line matches, the value
        // stays -1 and the check below fails.
        if (line.rfind("VmRSS:", 0) == 0)
            rss_kb = std::stol(line.substr(6));
    }
    ASSERT_GT(rss_kb, 0);

    char lines[256];
    std::snprintf(lines, sizeof lines,
                  "BENCH start_to_window_ms %.1f ms\nBENCH rss_after_start_mb %.1f MB\n", mapped_ms,
                  static_cast<double>(rss_kb) / 1024.0);
    std::printf("%s", lines);
    // Appended, so the figures of earlier runs stay in the file for comparison.
    std::ofstream(artifacts_dir() / "bench.txt", std::ios::app) << lines;
}

}  // namespace
}  // namespace hintwell::test
