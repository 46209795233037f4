// The standard backend of Linux asks the sound server first; only when no
// server is there does it turn to its fallback (PortAudio), and a device index
// always goes back to the backend whose listing it came from.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/backends/server_first_backend.h"

#if !defined(_WIN32)
#include "audio/backends/portaudio_api.h"
#endif

namespace hintwell {
namespace {

// Lists one device named after itself, and logs every call; "down" makes
// it throw as a missing server does, "broken" as a failing one.
class ScriptedBackend final : public StandardBackend {
  public:
    explicit ScriptedBackend(std::string name) : name_(std::move(name)) {}
    std::string_view display_name() const override { return name_; }
    StdListing query() override {
        enter("query");
        StdListing listing;
        StdDeviceRecord rec;
        rec.index = 7;
        rec.name = name_;
        listing.devices.push_back(rec);
        return listing;
    }
    std::optional<double> default_sample_rate(int device) override {
        enter("rate " + std::to_string(device));
        return 48000.0;
    }
    std::unique_ptr<InputStream> open_float_stream(const FloatStreamParams& params,
                                                   FloatSink) override {
        enter(params.device ? "open " + std::to_string(*params.device) : "open default");
        return nullptr;
    }

    bool down = false;
    bool broken = false;
    std::vector<std::string> calls;

  private:
    void enter(const std::string& call) {
        calls.push_back(call);
        if (down)
            throw NoSoundServerError(name_ + ": connection failed: Connection refused");
        if (broken)
            throw std::runtime_error(name_ + ": broken");
    }
    std::string name_;
};

struct Backends {
    std::shared_ptr<ScriptedBackend> server = std::make_shared<ScriptedBackend>("Server");
    std::shared_ptr<ScriptedBackend> fallback = std::make_shared<ScriptedBackend>("Fallback");
    ServerFirstStandardBackend backend{server, fallback};
};

FloatStreamParams on_device(std::optional<int> device) {
    FloatStreamParams p;
    p.device = device;
    return p;
}

TEST(ServerFirstStandardBackend, TheServerAnswersWhileItIsThere) {
    Backends s;
    EXPECT_EQ(s.backend.query().devices.at(0).name, "Server");
    EXPECT_EQ(s.backend.default_sample_rate(7), 48000.0);
    s.backend.open_float_stream(on_device(7), {});
    EXPECT_EQ(s.backend.display_name(), "Server");
    EXPECT_TRUE(s.fallback->calls.empty()) << "the fallback is never touched";

    // A server that answers but fails is an error, not a reason to fall back.
    s.server->broken = true;
    EXPECT_THROW(s.backend.query(), std::runtime_error);
    EXPECT_TRUE(s.fallback->calls.empty());
}

TEST(ServerFirstStandardBackend, NoServerMeansTheFallback) {
    Backends s;
    s.server->down = true;
    EXPECT_EQ(s.backend.query().devices.at(0).name, "Fallback");
    EXPECT_EQ(s.backend.display_name(), "Fallback");
    s.backend.open_float_stream(on_device(7), {});
    s.backend.open_float_stream(on_device(std::nullopt), {});
    EXPECT_EQ(s.fallback->calls, (std::vector<std::string>{"query", "open 7", "open default"}));
    EXPECT_EQ(s.server->calls, (std::vector<std::string>{"query", "open default"}))
        << "a device of the fallback's listing is not offered to the server";

    // Both gone: one error that says what each of them said.
    s.fallback->broken = true;
    try {
        s.backend.query();
        FAIL() << "listed without any backend";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Server: connection failed: Connection refused; Fallback: broken");
    }
}

TEST(ServerFirstStandardBackend, ADeviceStaysWithTheBackendThatListedIt) {
    Backends s;
    s.backend.query();  // by the server
    s.server->down = true;
    EXPECT_THROW(s.backend.open_float_stream(on_device(7), {}), NoSoundServerError);
    EXPECT_THROW(s.backend.default_sample_rate(7), NoSoundServerError);
    EXPECT_TRUE(s.fallback->calls.empty()) << "index 7 of the server means nothing to it";
    // The default input has no index: any backend will do.
    s.backend.open_float_stream(on_device(std::nullopt), {});
    EXPECT_EQ(s.fallback->calls, (std::vector<std::string>{"open default"}));
}

#if !defined(_WIN32)
TEST(PortAudioLoading, AMissingLibraryIsAClearError) {
    const PortAudioLoad load = load_portaudio("libhintwell-missing-portaudio.so.2");
    EXPECT_EQ(load.error.rfind("PortAudio could not be loaded (", 0), 0u) << load.error;
    EXPECT_NE(load.error.find("libhintwell-missing-portaudio.so.2"), std::string::npos)
        << load.error;
}
#endif

}  // namespace
}  // namespace hintwell
