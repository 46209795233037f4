#include "platform/font_config.h"

#include "common/shared_library.h"

namespace hintwell {

void read_font_config_ahead() noexcept {
    using InitFn = int (*)();
    // The fontconfig Qt's GUI library links, so already in the process.
    static const auto loaded = try_load([] {
        const SharedLibrary library("libfontconfig.so.1", "fontconfig");
        InitFn init = nullptr;
        library.get("FcInit", init);
        return init;
    });
    // FcInit is thread-safe: a second caller finds the configuration made
    // (or, while it is being made, makes one of its own and drops it).
    if (loaded.table)
        (*loaded.table)();
}

}  // namespace hintwell
