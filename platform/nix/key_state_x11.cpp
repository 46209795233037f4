// X11: XQueryKeymap reports the physical keys of the whole server, whichever
// window has the focus. One connection, opened on first use and guarded by a
// mutex, so Xlib needs no thread initialisation.
//
// Asking is a round trip to the server, which the 50 ms poll would make
// twenty times a second while listening. With XInput2 the server also sends
// this connection its raw key events; the keys are asked for only when one
// came since the last look, or while a key of ours was down at it.
#include "platform/key_state.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#if defined(HINTWELL_HAVE_XI2)
#include <X11/extensions/XInput2.h>
#endif

#include <array>
#include <mutex>

#include "common/env.h"

namespace hintwell {
namespace {

struct X11Keys {
    Display* display = nullptr;
    KeyCode control_l = 0, control_r = 0, space = 0, return_key = 0, kp_enter = 0;
    int xi_opcode = -1;          // >= 0: raw key events come in
    bool look = true;            // the keys may have changed since the last look
    std::array<char, 32> map{};  // what the last look saw
};

#if defined(HINTWELL_HAVE_XI2)
// Raw key events of every keyboard, whichever window has the focus.
int watch_raw_keys(Display* display) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error))
        return -1;
    int major = 2, minor = 0;
    if (XIQueryVersion(display, &major, &minor) != Success)
        return -1;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(display, DefaultRootWindow(display), &mask, 1) != Success)
        return -1;
    XSync(display, False);
    return opcode;
}
#endif

std::mutex& keys_mutex() {
    static std::mutex m;
    return m;
}

// Opened once; stays null when there is no X display to reach.
X11Keys& keys_locked() {
    static X11Keys keys = [] {
        X11Keys k;
        if (!get_env_nonempty("DISPLAY"))
            return k;
        k.display = XOpenDisplay(nullptr);
        if (!k.display)
            return k;
        k.control_l = XKeysymToKeycode(k.display, XK_Control_L);
        k.control_r = XKeysymToKeycode(k.display, XK_Control_R);
        k.space = XKeysymToKeycode(k.display, XK_space);
        k.return_key = XKeysymToKeycode(k.display, XK_Return);
        k.kp_enter = XKeysymToKeycode(k.display, XK_KP_Enter);
#if defined(HINTWELL_HAVE_XI2)
        k.xi_opcode = watch_raw_keys(k.display);
#endif
        return k;
    }();
    return keys;
}

bool down(const std::array<char, 32>& map, KeyCode code) {
    return code != 0 && (map[code / 8] & (1 << (code % 8))) != 0;
}

// Brings k.map up to date, asking the server only when something may have
// changed. XPending reads what has arrived without waiting for more.
void refresh(X11Keys& k) {
    if (k.xi_opcode >= 0) {
        while (XPending(k.display) > 0) {
            XEvent event;
            XNextEvent(k.display, &event);
            if (event.type == GenericEvent && event.xcookie.extension == k.xi_opcode)
                k.look = true;
        }
    }
    if (!k.look)
        return;
    XQueryKeymap(k.display, k.map.data());
    // While one of ours is down, look every time: a release never goes unseen.
    k.look = k.xi_opcode < 0 || down(k.map, k.control_l) || down(k.map, k.control_r) ||
             down(k.map, k.space) || down(k.map, k.return_key) || down(k.map, k.kp_enter);
}

}  // namespace

bool key_state_available() {
    std::lock_guard lock(keys_mutex());
    return keys_locked().display != nullptr;
}

bool key_held(KeyName key) {
    std::lock_guard lock(keys_mutex());
    X11Keys& k = keys_locked();
    if (!k.display)
        return false;
    refresh(k);
    const auto& map = k.map;
    switch (key) {
        case KeyName::control:
            return down(map, k.control_l) || down(map, k.control_r);
        case KeyName::space:
            return down(map, k.space);
        case KeyName::enter:
            return down(map, k.return_key) || down(map, k.kp_enter);
    }
    return false;
}

}  // namespace hintwell
