#include "platform/key_state.h"

#include <windows.h>

namespace hintwell {

bool key_state_available() {
    return true;
}

bool key_held(KeyName key) {
    int virtual_key = 0;
    switch (key) {
        case KeyName::control:
            virtual_key = VK_CONTROL;  // either Ctrl key
            break;
        case KeyName::space:
            virtual_key = VK_SPACE;
            break;
        case KeyName::enter:
            virtual_key = VK_RETURN;  // the keypad's Enter too
            break;
        default:
            return false;
    }
    // Bit 15: the key is down right now, whichever window has the focus.
    return (static_cast<unsigned short>(GetAsyncKeyState(virtual_key)) & 0x8000u) != 0;
}

}  // namespace hintwell
