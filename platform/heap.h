// The C library's heap for a program that runs for hours: what a burst of
// work frees goes back to the system instead of staying with the thread
// that used it.
#pragma once

namespace hintwell {

// First thing in main, before any thread starts.
void tune_heap_for_long_runs();

}  // namespace hintwell
