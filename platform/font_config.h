// The system's font configuration, read ahead of the first text Qt lays out.
#pragma once

namespace hintwell {

// Loads the font configuration Qt will use (fontconfig's configuration files
// and font caches on Linux), so that a thread can do it while the GUI thread
// waits on the display server; Qt then finds it done. Safe on any thread and
// more than once. Nothing to read ahead on Windows (DirectWrite asks the
// system), nor where fontconfig is missing.
void read_font_config_ahead() noexcept;

}  // namespace hintwell
