#include "platform/heap.h"

#include <cstdlib>  // tells which C library this is

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace hintwell {

void tune_heap_for_long_runs() {
#if defined(__GLIBC__)
    // glibc raises both thresholds whenever it frees a large mapped block
    // (a long dialog's text, an utterance's samples), up to 32 and 64 MB.
    // From then on large blocks come from the threads' arenas, and what a
    // worker frees stays resident until something trims the heap, which
    // nothing does while the program waits in the tray after a call. Held
    // at glibc's own starting values, a large block is unmapped when freed
    // and an arena gives its free top back as it goes.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace hintwell
