// X11: XQueryKeymap reports the physical keys of the whole server, whichever
// window has the focus. One connection, opened on first use and guarded by a
// mutex, so Xlib needs no thread initialisation.
#include "platform/key_state.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <mutex>

#include "common/env.h"

namespace hintwell {
namespace {

struct X11Keys {
    Display* display = nullptr;
    KeyCode control_l = 0, control_r = 0, space = 0, return_key = 0, kp_enter = 0;
};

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
        return k;
    }();
    return keys;
}

bool down(const std::array<char, 32>& map, KeyCode code) {
    return code != 0 && (map[code / 8] & (1 << (code % 8))) != 0;
}

}  // namespace

bool key_state_available() {
    std::lock_guard lock(keys_mutex());
    return keys_locked().display != nullptr;
}

bool key_held(KeyName key) {
    std::lock_guard lock(keys_mutex());
    const X11Keys& k = keys_locked();
    if (!k.display)
        return false;
    std::array<char, 32> map{};
    XQueryKeymap(k.display, map.data());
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
