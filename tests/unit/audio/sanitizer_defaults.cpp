// Sanitizer defaults for the audio test programs (unused in normal builds).
// ALSA loads and unloads plugins while PortAudio probes devices and leaves
// their one-time allocations behind; those leaks are not ours. Seeing the
// ALSA frames behind them takes full unwinding.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libasound.so\n"
           "leak:libportaudio.so\n";
}
