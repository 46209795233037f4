#include "platform/heap.h"

namespace hintwell {

// The Windows heap decommits what is freed by itself.
void tune_heap_for_long_runs() {}

}  // namespace hintwell
