/*
 * Counts PortAudio initialisations for the process and hands each one out as a move-only
 * reference. acquire() initialises under the shared mutex and stamps the reference with the
 * current generation; release() pays that back with one Terminate. terminate_audio_library() ends
 * all outstanding initialisations at once and advances the generation, so an older reference
 * becomes a no-op instead of ending an initialisation made later.
 */
#include "audio/backends/portaudio_library.h"

#include <mutex>
#include <stdexcept>

#include "audio/audio_capture.h"
#include "audio/backends/portaudio_api.h"

namespace hintwell {
namespace {

struct LibraryState {
    std::mutex mutex;
    int count = 0;
    // Starts at 1, so the 0 in a default-constructed reference matches no generation.
    std::uint64_t generation = 1;
};

LibraryState& state() {
    static LibraryState s;
    return s;
}

}  // namespace

std::string portaudio_error_text(std::string_view context, PaError error) {
    std::string text(context);
    text += ": ";
    const PortAudioApi& pa = portaudio();  // loaded: a call of it gave the error
    const char* what = pa.GetErrorText(error);
    text += what ? what : "unknown error";
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = pa.GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText) {
            text += " (";
            text += host->errorText;
            text += ")";
        }
    }
    text += " [PaErrorCode " + std::to_string(error) + "]";
    return text;
}

PortAudioRef PortAudioRef::acquire() {
    const PortAudioApi& pa = portaudio();
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const PaError err = pa.Initialize();
    if (err != paNoError) {
        // A failed initialisation leaves nothing to terminate.
        throw std::runtime_error(portaudio_error_text("Error initializing PortAudio", err));
    }
    ++s.count;
    return PortAudioRef(s.generation);
}

PortAudioRef::PortAudioRef(PortAudioRef&& other) noexcept
    : generation_(other.generation_), held_(other.held_) {
    other.held_ = false;
}

PortAudioRef& PortAudioRef::operator=(PortAudioRef&& other) noexcept {
    if (this != &other) {
        // Gives up the reference held so far before taking the other; an error text from that is
        // dropped here.
        release();
        generation_ = other.generation_;
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

PortAudioRef::~PortAudioRef() {
    release();
}

bool PortAudioRef::live() const {
    if (!held_)
        return false;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return generation_ == s.generation;
}

std::optional<std::string> PortAudioRef::release() noexcept {
    if (!held_)
        return std::nullopt;
    // Cleared first, so a second call, such as the destructor's after an explicit release, does
    // nothing.
    held_ = false;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Example: taken in generation 1, then terminate_audio_library() moves to 2 and a new
    // acquire() sets count to 1. Releasing the old reference must leave that 1 alone.
    if (generation_ != s.generation || s.count <= 0)
        return std::nullopt;  // already terminated
    --s.count;
    const PaError err = portaudio().Terminate();
    if (err != paNoError)
        return portaudio_error_text("Error terminating PortAudio", err);
    return std::nullopt;
}

void terminate_audio_library() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.count <= 0)
        return;  // nothing initialised, nothing running
    // Initialised, so loaded.
    const PortAudioApi& pa = portaudio();
    PaError first_error = paNoError;
    // One Terminate per successful Initialize. An error does not stop the loop, so count reaches 0
    // either way.
    while (s.count > 0) {
        --s.count;
        const PaError err = pa.Terminate();
        if (err != paNoError && first_error == paNoError)
            first_error = err;
    }
    ++s.generation;  // references still held now know they are gone
    if (first_error != paNoError) {
        throw std::runtime_error(portaudio_error_text("Error terminating PortAudio", first_error));
    }
}

}  // namespace hintwell
