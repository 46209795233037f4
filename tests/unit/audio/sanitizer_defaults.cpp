// Sanitizer defaults for the audio test programs (unused in normal builds).
//
// ALSA loads and unloads plugins while PortAudio probes devices and leaves
// their one-time allocations behind. The shared leak suppressions name those
// libraries, and matching their frames takes full unwinding.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
