#include "common/heap.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Under a sanitizer the heap is the sanitizer's own: glibc's has nothing to
// give back, and the first trim sets glibc's heap up without a lock, which
// two threads at once crash in.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HINTWELL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HINTWELL_SANITIZED_HEAP 1
#endif
#endif

namespace hintwell {

void share_heaps_between_threads() {
#if defined(__GLIBC__) && !defined(HINTWELL_SANITIZED_HEAP)
    // The first thread after the window's gets the second heap; the others
    // take whichever of the two is free. Small blocks mostly come from each
    // thread's own cache, without a heap's lock.
    mallopt(M_ARENA_MAX, 2);
#endif
}

void tune_heap_for_long_runs() {
#if defined(__GLIBC__) && !defined(HINTWELL_SANITIZED_HEAP)
    // glibc raises both thresholds whenever it frees a large mapped block
    // (a long dialog's text, an utterance's samples), up to 32 and 64 MB.
    // From then on large blocks come from the threads' arenas, and what a
    // worker frees stays resident until something trims the heap, which
    // nothing does while the program waits in the tray after a call. Held
    // at glibc's own starting values, a large block is unmapped when freed
    // and an arena gives its free top back as it goes. (The Windows heap
    // decommits what is freed by itself.)
    // mallopt takes the main arena's lock; the other threads only read the
    // two values at their next large allocation or free.
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    });
#endif
}

void return_free_heap() {
#if defined(__GLIBC__) && !defined(HINTWELL_SANITIZED_HEAP)
    malloc_trim(0);
#endif
}

}  // namespace hintwell
