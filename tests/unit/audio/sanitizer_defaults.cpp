// Sanitizer defaults for the audio test programs (unused in normal builds).
//
// ALSA loads and unloads plugins while PortAudio probes devices and leaves
// their one-time allocations behind; those leaks are not ours. Seeing the
// ALSA frames behind them takes full unwinding.
//
// libpulse publishes its lazily created static mutexes with atomics that
// ThreadSanitizer cannot see in the uninstrumented library, so the event
// thread's first lock of one looks like a race with its allocation.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libasound.so\n"
           "leak:libportaudio.so\n";
}

extern "C" const char* __tsan_default_suppressions() { return "race:libpulsecommon\n"; }
