// The physical state of the hotkeys' keys, without focus or hooks.
// Windows: GetAsyncKeyState (bit 15). X11: XQueryKeymap. Elsewhere (or when
// the display cannot be reached): unavailable, every key reads as not held.
#pragma once

namespace hintwell {

// The keys the hotkeys use. Control is either Ctrl key; enter is the main
// Enter key or the keypad's.
enum class KeyName { control, space, enter };

bool key_held(KeyName key);

// Whether key state can be read at all on this system/session.
bool key_state_available();

}  // namespace hintwell
