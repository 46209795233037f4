#include "platform/key_state.h"

#include <windows.h>

namespace hintwell {

bool key_state_available() {
    return true;
}

bool key_held(int virtual_key) {
    // Bit 15: the key is down right now, whichever window has the focus.
    return (static_cast<unsigned short>(GetAsyncKeyState(virtual_key)) & 0x8000u) != 0;
}

}  // namespace hintwell
