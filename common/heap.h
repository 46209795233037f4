// The process's heap.
#pragma once

namespace hintwell {

// Gives what the heap holds free back to the system (glibc keeps the pages a
// burst of work freed). Any thread, any time; a no-op where there is nothing
// to do.
void return_free_heap();

}  // namespace hintwell
