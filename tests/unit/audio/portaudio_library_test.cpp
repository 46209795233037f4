// PortAudio's initialisation count as the process shares it: listings and
// streams hold their own references, and terminating the library ends them
// all without touching a stream PortAudio has already closed.
#include <gtest/gtest.h>

#include "audio/audio_capture.h"
#include "audio/backends/portaudio_api.h"
#include "audio/backends/portaudio_backend.h"
#include "audio/backends/portaudio_library.h"

namespace hintwell {
namespace {

// Checks the shared count through GetDeviceCount(), which gives zero or more while PortAudio is
// initialised and paNotInitialized after its last reference has ended.
TEST(PortAudioLibrary, ReferencesNestAndTerminateEndsThemAll) {
    EXPECT_NO_THROW(terminate_audio_library()) << "nothing initialised: nothing to do";

    PortAudioRef held = PortAudioRef::acquire();
    {
        PortAudioRef listing = PortAudioRef::acquire();
        EXPECT_TRUE(listing.live());
        EXPECT_FALSE(listing.release());
        EXPECT_FALSE(listing.live());
    }
    EXPECT_TRUE(held.live()) << "a listing's release leaves other users alone";
    EXPECT_GE(portaudio().GetDeviceCount(), 0);

    PortAudioRef second = PortAudioRef::acquire();
    // Ends both references at once, although neither owner has released its own.
    EXPECT_NO_THROW(terminate_audio_library());
    EXPECT_FALSE(held.live());
    EXPECT_FALSE(second.live());
    EXPECT_EQ(portaudio().GetDeviceCount(), paNotInitialized);
    // Releasing a reference that termination has already ended gives the same answer as an
    // ordinary release.
    EXPECT_FALSE(held.release());
    EXPECT_NO_THROW(terminate_audio_library());

    // Usable again afterwards.
    PortAudioRef again = PortAudioRef::acquire();
    EXPECT_TRUE(again.live());
    EXPECT_FALSE(again.release());
    // This was the sole reference, so its release shuts the library down without a call to
    // terminate.
    EXPECT_EQ(portaudio().GetDeviceCount(), paNotInitialized);
}

TEST(PortAudioLibrary, StandardBackendListsAndRefusesWhatItCannotOpen) {
    PortAudioStandardBackend backend;
    const StdListing listing = backend.query();
    // A machine without sound devices gives an empty list, and the test goes on.
    for (const auto& d : listing.devices)
        EXPECT_GE(d.index, 0);
    EXPECT_FALSE(listing.offers_wasapi_loopback);

    FloatStreamParams params;
    // An index far beyond any real device list, so the open fails on machines with sound hardware
    // too.
    params.device = 100000;
    params.sample_rate = 48000;
    params.frames_per_buffer = 4800;
    try {
        backend.open_float_stream(params, FloatSink{});
        FAIL() << "opened a device that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Error opening InputStream"), std::string::npos)
            << e.what();
    }
    params.device = 0;
    // The listing offers no such loopback, so asking for it must throw whether or not device 0
    // exists.
    params.wasapi_loopback = true;
    EXPECT_THROW(backend.open_float_stream(params, FloatSink{}), std::runtime_error);
    EXPECT_EQ(portaudio().GetDeviceCount(), paNotInitialized) << "every reference was given back";
}

}  // namespace
}  // namespace hintwell
