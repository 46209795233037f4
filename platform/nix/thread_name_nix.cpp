#include "platform/thread_name.h"

#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace hintwell {

void set_current_thread_name(std::string_view name) noexcept {
#if defined(__linux__)
    try {
        // The kernel keeps 15 bytes and the terminating zero; longer names are refused.
        const std::string kept(name.substr(0, 15));
        pthread_setname_np(pthread_self(), kept.c_str());
    } catch (...) {
    }
#else
    (void)name;
#endif
}

}  // namespace hintwell
