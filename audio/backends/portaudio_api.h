// PortAudio's functions as this program calls them. Linked directly where
// PortAudio is the standard backend (Windows); loaded at run time where it is
// only the fallback for machines without a sound server (Linux), so that
// neither it nor the ALSA and JACK libraries behind it are in the process
// while a server answers, and so that they never write to standard error.
#pragma once

#include <string>

#include <portaudio.h>

namespace hintwell {

struct PortAudioApi {
    decltype(&Pa_Initialize) Initialize;
    decltype(&Pa_Terminate) Terminate;
    decltype(&Pa_GetErrorText) GetErrorText;
    decltype(&Pa_GetLastHostErrorInfo) GetLastHostErrorInfo;
    decltype(&Pa_GetDeviceCount) GetDeviceCount;
    decltype(&Pa_GetDeviceInfo) GetDeviceInfo;
    decltype(&Pa_GetHostApiCount) GetHostApiCount;
    decltype(&Pa_GetHostApiInfo) GetHostApiInfo;
    decltype(&Pa_GetDefaultInputDevice) GetDefaultInputDevice;
    decltype(&Pa_OpenStream) OpenStream;
    decltype(&Pa_StartStream) StartStream;
    decltype(&Pa_StopStream) StopStream;
    decltype(&Pa_CloseStream) CloseStream;
    decltype(&Pa_IsStreamActive) IsStreamActive;
};

// The library, loaded on first use (once per process). Throws
// std::runtime_error saying why when it cannot be loaded.
const PortAudioApi& portaudio();

// Loads PortAudio from the named shared library, with ALSA's and JACK's
// messages turned off; "" and the table, or the reason it failed. Never
// unloaded. Only builds that load PortAudio at run time have it.
struct PortAudioLoad {
    PortAudioApi api{};
    std::string error;
};
PortAudioLoad load_portaudio(const char* library);

}  // namespace hintwell
