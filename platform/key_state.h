// The physical state of the hotkeys' keys, without focus or hooks.
// Windows: GetAsyncKeyState (bit 15). X11: XQueryKeymap. Elsewhere (or when
// the display cannot be reached): unavailable, every key reads as not held.
#pragma once

namespace hintwell {

inline constexpr int _VK_CONTROL = 0x11;
inline constexpr int _VK_SPACE = 0x20;
inline constexpr int _VK_RETURN = 0x0D;

// Whether the key with this Windows virtual-key code (one of the three above;
// Control covers both Ctrl keys, Return covers the keypad Enter) is held.
bool key_held(int virtual_key);

// Whether key state can be read at all on this system/session.
bool key_state_available();

}  // namespace hintwell
