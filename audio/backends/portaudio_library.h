// PortAudio's initialisation count, shared by every user in the process.
// Each listing and each stream holds its own reference, so a listing made
// while nothing else is open sees the devices afresh, and releasing it leaves
// a running capture's reference alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <portaudio.h>

namespace hintwell {

// "{context}: {PortAudio text} [PaErrorCode {code}]", plus the host's own
// text for host errors.
std::string portaudio_error_text(std::string_view context, PaError error);

class PortAudioRef {
  public:
    // Initialises PortAudio (or counts one more user); throws on failure.
    static PortAudioRef acquire();

    PortAudioRef() = default;
    PortAudioRef(PortAudioRef&& other) noexcept;
    PortAudioRef& operator=(PortAudioRef&& other) noexcept;
    PortAudioRef(const PortAudioRef&) = delete;
    PortAudioRef& operator=(const PortAudioRef&) = delete;
    ~PortAudioRef();

    // False once released, or after terminate_audio_library() ended it; the
    // streams opened under it are gone then.
    bool live() const;
    // Terminates this reference; a failure comes back as its text (the
    // reference is gone anyway).
    std::optional<std::string> release() noexcept;

  private:
    explicit PortAudioRef(std::uint64_t generation) : generation_(generation), held_(true) {}
    std::uint64_t generation_ = 0;
    bool held_ = false;
};

}  // namespace hintwell
