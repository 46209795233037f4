// The process's heap, for a program that runs for hours.
#pragma once

namespace hintwell {

// From here on, what a burst of work frees goes back to the system instead
// of staying with the thread that used it. Called once the window's first
// frame is out (start-up keeps the allocator's own thresholds, which fault
// fewer pages in) and when listening starts, should the window never have
// shown. Any thread; only the first call does anything.
void tune_heap_for_long_runs();

// Gives what the heap holds free back to the system (glibc keeps the pages a
// burst of work freed). Any thread, any time; a no-op where there is nothing
// to do.
void return_free_heap();

}  // namespace hintwell
