#include "common/heap.h"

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

void return_free_heap() {
#if defined(__GLIBC__) && !defined(HINTWELL_SANITIZED_HEAP)
    malloc_trim(0);
#endif
}

}  // namespace hintwell
