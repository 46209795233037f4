// The process's heap, for a program that runs for hours.
#pragma once

namespace hintwell {

// The threads share two heaps, which return_free_heap() trims. Left to
// itself, glibc gives a thread that meets a busy heap an arena of its own, up
// to eight per core; what stays written at the top of an arena after its
// threads end is given back by no trim, and the workers of a long call spread
// over a dozen of them. Two rather than one: at start the font configuration's
// thread would wait for the window's thread on a single heap's lock. Called
// first thing in main, before any thread starts; a no-op where the C library
// is not glibc.
void share_heaps_between_threads();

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
