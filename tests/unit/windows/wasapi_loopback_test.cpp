// The WASAPI loopback backend against fakes of the COM interfaces and a
// simulated clock: naming and the default mark, mix formats to int16,
// channels, silence paced by the clock, event-driven and polled reading,
// device loss, COM failures, following the outputs (the notification client,
// lost streams, the default output), and the capture session on top of it all.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/audio_capture.h"
#include "audio/backends/wasapi_loopback_backend.h"
#include "audio/capture_sources.h"
#include "common/log.h"
#include "support/capture_recorder.h"
#include "support/test_support.h"
#include "unit/windows/fake_wasapi.h"

namespace hintwell {
namespace {

using namespace std::chrono_literals;
using test::FakePacket;
using test::FakeWasapi;

// Every int16 block the stream hands out.
struct Recorded {
    // Guards the fields below while a stream runs: on_block fills them from the stream's side as
    // the test reads. A test that reads a field directly either takes this lock or does so after
    // the stream was closed.
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::vector<unsigned long> statuses;
    int blocks = 0;
    int channels = 0;
    unsigned long block_frames = 0;

    // `in` is interleaved and `frames` counts per channel, so a block of 2400 stereo frames adds
    // 4800 samples. Each block adds exactly one status, so statuses[i] belongs to block i. The
    // function is noexcept: an allocation that failed in here would end the process rather than
    // unwind into the stream.
    static void on_block(void* self, const std::int16_t* in, unsigned long frames, int channels,
                         unsigned long status) noexcept {
        auto* r = static_cast<Recorded*>(self);
        std::lock_guard lock(r->mutex);
        r->samples.insert(r->samples.end(), in, in + frames * static_cast<unsigned long>(channels));
        r->statuses.push_back(status);
        ++r->blocks;
        r->channels = channels;
        r->block_frames = frames;
    }
    // The callback gets a plain pointer as its context, and keep_alive holds the shared_ptr beside
    // it. That is what lets some tests pass a Recorded that nobody else owns: it lives as long as
    // the sink does.
    static Int16Sink sink(const std::shared_ptr<Recorded>& r) {
        Int16Sink s;
        s.fn = &Recorded::on_block;
        s.context = r.get();
        s.keep_alive = r;
        return s;
    }
    std::vector<std::int16_t> copy() {
        std::lock_guard lock(mutex);
        return samples;
    }
    int block_count() {
        std::lock_guard lock(mutex);
        return blocks;
    }
};

// `mix` holds the raw bytes of the endpoint's wave format, as float_format and pcm_format build
// them. A name of std::nullopt stands for an endpoint without a name; the listing test expects
// such a one at index 3 to be called "loopback-3".
test::FakeEndpointScript endpoint(std::wstring id, std::optional<std::wstring> name,
                                  std::vector<std::uint8_t> mix) {
    test::FakeEndpointScript e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.mix = std::move(mix);
    return e;
}

// Packets of `frames` frames every `frames / rate` seconds from `from` on.
template <class Sample>
void add_packets(test::FakeEndpointScript& e, std::chrono::nanoseconds from, int count,
                 UINT32 frames, int rate, int channels,
                 const std::function<Sample(std::size_t frame, int channel)>& sample) {
    // Counts on across the packets, so `sample` sees one continuous run of frames and a tone
    // computed from it has no jump at a packet's edge. A second call for the same endpoint appends
    // its packets after the earlier ones and starts again from frame 0.
    std::size_t frame = 0;
    for (int i = 0; i < count; ++i) {
        FakePacket p;
        // Multiplied before it is divided, so the times do not drift by a rounding error per
        // packet, and in 64 bits, as the product soon passes 32. Packet 3 of 480 frames at 48000
        // Hz: 3 × 480 × 1,000,000,000 / 48000 = 30,000,000 ns, that is 30 ms after `from`.
        p.due = from + std::chrono::nanoseconds(static_cast<std::int64_t>(i) * frames *
                                                1'000'000'000LL / rate);
        p.frames = frames;
        // The size in bytes covers all channels: 480 stereo float frames take 480 × 2 × 4 = 3840
        // bytes. The loops below write exactly that many, channel by channel within each frame.
        p.bytes.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) *
                       sizeof(Sample));
        auto* out = reinterpret_cast<Sample*>(p.bytes.data());
        for (UINT32 f = 0; f < frames; ++f, ++frame) {
            for (int c = 0; c < channels; ++c)
                *out++ = sample(frame, c);
        }
        e.packets.push_back(std::move(p));
    }
}

// Each test gets its own fixture, and so its own fake with its own endpoints and clock. Tests that
// run several cases either replace fake.endpoints and let the clock run on, or build a separate
// FakeWasapi per case whose time starts afresh.
class WasapiLoopback : public ::testing::Test {
  protected:
    // Runs after the test body has returned, when the backends, instances and streams it held in
    // local variables are gone. Whatever COM object is still counted beyond the starting number
    // was therefore leaked by the backend.
    void TearDown() override {
        EXPECT_EQ(test::fake_com_objects(), objects_before_) << "every COM object is released";
    }

    // The backend works on the live fake, not on a snapshot: tests change fake.endpoints,
    // default_endpoint or the failure codes after this call and expect the next listing to show
    // it.
    std::shared_ptr<AudioBackends> backends(bool event_driven = true) {
        auto b = std::make_shared<AudioBackends>();
        b->loopback = std::make_shared<WasapiLoopbackBackend>(fake.system(event_driven));
        return b;
    }

    // Opens endpoint `index` on a fresh instance, as the capture session does.
    struct Open {
        // The order matters on destruction, which runs from the last member to the first: the
        // stream goes before the instance that opened it. `got` goes first of all, but the sink's
        // keep_alive still holds the recorder until the stream is gone.
        std::unique_ptr<LoopbackInstance> instance;
        std::unique_ptr<InputStream> stream;
        std::shared_ptr<Recorded> got = std::make_shared<Recorded>();
    };
    // `frames` is the block size asked for, not the length of the recording. The backend object is
    // a local that ends on return while the instance lives on, so an instance must not depend on
    // the backend that made it.
    Open open(int index, int channels, unsigned long frames, bool event_driven = true) {
        Open o;
        WasapiLoopbackBackend backend(fake.system(event_driven));
        o.instance = backend.open_instance();
        // The stream is opened at the rate the endpoint reports, because a differing rate is
        // refused; OpenFailuresSayWhatFailedAndLeaveNothingOpen checks that. A missing rate would
        // be passed as 0.
        const LoopbackDeviceRecord info = o.instance->device_info(index);
        o.stream = o.instance->open_int16_stream(
            index, channels, static_cast<int>(info.default_sample_rate.value_or(0)), frames,
            Recorded::sink(o.got));
        return o;
    }
    static void close(Open& o) {
        o.stream->stop();
        o.stream->close();
        o.instance->release();
    }

    FakeWasapi fake;

  private:
    // Taken when the fixture is built. `fake` is declared earlier and so is constructed first,
    // which puts whatever objects its constructor makes into this starting number.
    long objects_before_ = test::fake_com_objects();
};

// ---- listing --------------------------------------------------------------------

TEST_F(WasapiLoopback, OnePseudoDevicePerActiveRenderEndpointRankedAsBefore) {
    fake.endpoints = {
        endpoint(L"{a}", L"Speakers (USB Audio)", test::float_format(2, 48000)),
        endpoint(L"{b}", L"Speakers", test::pcm_format(6, 44100, 24)),
        endpoint(L"{c}", L"Headphones", test::float_format(2, 48000)),
        endpoint(L"{d}", std::nullopt, test::float_format(1, 96000)),
        endpoint(L"{e}", L"VoiceMeeter Input", test::float_format(2, 48000)),
    };
    // The endpoint stays in the list although its format cannot be read: the row for {c} below
    // expects 2 channels at 48000 Hz.
    fake.endpoints[2].mix_format_hr = E_FAIL;  // listed with the usual defaults
    fake.default_endpoint = 1;
    const auto b = backends();
    const auto targets = list_capture_targets(*b);

    struct Row {
        std::string key, name;
        int priority, channels, rate;
        bool is_default;
    };
    // The default endpoint's name is the start of another's: only its own is marked.
    const std::vector<Row> want = {
        {"pawp_lb:{b}", "Speakers [Loopback]", 7, 6, 44100, true},
        {"pawp_lb:{c}", "Headphones [Loopback]", 6, 2, 48000, false},
        {"pawp_lb:{d}", "loopback-3", 6, 1, 96000, false},
        {"pawp_lb:{a}", "Speakers (USB Audio) [Loopback]", 6, 2, 48000, false},
    };
    // Five endpoints give four rows, as the VoiceMeeter one is left out. The default output has
    // priority 7 and comes first; the other three share 6 and stand in the order h, l, s
    // regardless of case. Plain byte order would put the capital S of Speakers ahead of
    // loopback-3.
    ASSERT_EQ(targets.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].key);
        EXPECT_EQ(targets[i].key, want[i].key);
        EXPECT_EQ(targets[i].mode, "pawp_loopback");
        EXPECT_EQ(targets[i].kind, DeviceKind::wasapi_loopback);
        EXPECT_EQ(targets[i].name, want[i].name);
        EXPECT_EQ(targets[i].priority, want[i].priority);
        EXPECT_EQ(targets[i].channels, want[i].channels);
        EXPECT_EQ(targets[i].sample_rate, want[i].rate);
        EXPECT_EQ(targets[i].is_default, want[i].is_default);
        EXPECT_EQ(targets[i].hostapi, "WASAPI loopback (WASAPI loopback)");
    }
    EXPECT_EQ(targets[0].label, "[LOOPBACK] Speakers [Loopback] \u00B7 WASAPI loopback");
    EXPECT_EQ(find_best_capture_target(*b)->key, "pawp_lb:{b}");
    EXPECT_TRUE(wasapi_loopback_supported(*b));

    // No default output: nothing is marked.
    fake.default_endpoint.reset();
    // The same backends are listed again, so the default output has to be looked up anew for each
    // listing. With none set, {b} falls back from 7 to 6 like the rest.
    for (const auto& t : list_capture_targets(*b)) {
        EXPECT_EQ(t.priority, 6) << t.key;
        EXPECT_EQ(t.is_default, false) << t.key;
    }
}

TEST_F(WasapiLoopback, IndicesHoldForOneInstanceWhileEndpointsComeAndGo) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000)),
                      endpoint(L"{b}", L"Headphones", test::float_format(2, 44100))};
    WasapiLoopbackBackend backend(fake.system());
    auto instance = backend.open_instance();
    ASSERT_EQ(instance->devices().size(), 2u);
    // The first endpoint goes away: index 1 still names the headphones here,
    // and the one that went fails to open rather than opening another.
    fake.removed = {L"{a}"};
    EXPECT_EQ(instance->device_info(1).name, "Headphones [Loopback]");
    EXPECT_EQ(instance->device_info(1).default_sample_rate, 44100.0);
    try {
        // A call that does not throw reaches ADD_FAILURE, so the test cannot pass by skipping the
        // catch block. The other try blocks in these tests work the same way.
        instance->device_info(0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WASAPI: cannot open the device: ERROR_NOT_FOUND (0x80070490)");
    }
    // Two endpoints were listed, so 2 is the first index out of range. It throws as well, rather
    // than naming some other device.
    EXPECT_THROW(instance->device_info(2), std::runtime_error);
    instance->release();
    EXPECT_THROW(instance->devices(), std::runtime_error) << "released";
}

// The key names the endpoint, not its place: a headset that comes between
// the listing and the start does not make the chosen label open another
// output, and one that went is said to be gone.
TEST_F(WasapiLoopback, TheChosenOutputOpensByItsIdWhateverTheEnumerationSays) {
    fake.endpoints = {endpoint(L"{spk}", L"Speakers", test::float_format(2, 48000)),
                      endpoint(L"{hp}", L"Headphones", test::float_format(2, 44100))};
    fake.default_endpoint = 0;
    const auto b = backends();
    std::string headphones_key;
    for (const auto& t : list_capture_targets(*b)) {
        if (t.name == "Headphones [Loopback]")
            headphones_key = t.key;
    }
    ASSERT_EQ(headphones_key, "pawp_lb:{hp}");

    // A USB headset is plugged in and listed first from now on.
    fake.endpoints.insert(fake.endpoints.begin(),
                          endpoint(L"{usb}", L"USB Headset", test::float_format(2, 32000)));
    // The insertion moved every endpoint up by one, so the speakers, still the default, are now
    // number 1 and the headphones number 2. The key was read before that, which is what makes an
    // index stored in its place point at the wrong output.
    fake.default_endpoint = 1;
    // Taken after the insertion, since inserting into the vector may move its elements. The
    // pointer holds until the vector changes again, and the erase further down comes after its
    // last use.
    auto* headphones = &fake.endpoints[2];
    add_packets<float>(*headphones, 0ms, 10, 441, 44100, 2, [](std::size_t, int) { return 0.5f; });
    (void)fake.system();  // the fakes log the new endpoint too
    CaptureSettings settings;
    settings.target_key = headphones_key;
    LoopbackCapture capture(settings, {}, {}, b);
    const CaptureTarget opened = capture.start();
    EXPECT_EQ(opened.key, "pawp_lb:{hp}");
    EXPECT_EQ(capture.active_label(), "[LOOPBACK] Headphones [Loopback] \u00B7 WASAPI loopback");
    EXPECT_EQ(capture.sample_rate(), 44100);
    EXPECT_FALSE(capture.chosen_device_missing());
    ASSERT_TRUE(fake.clock().run_until(50ms));
    capture.stop();
    EXPECT_EQ(fake.log(2).starts, 1) << "the headphones";
    EXPECT_EQ(fake.log(0).starts + fake.log(1).starts, 0);

    // The headphones are unplugged: the start says so and takes the default output.
    fake.endpoints.erase(fake.endpoints.begin() + 2);
    // Erasing the last element leaves the numbers of the others alone, so default_endpoint 1 still
    // means the speakers. The key is no longer found, and the start falls back to the default and
    // sets chosen_device_missing() instead of throwing.
    LoopbackCapture gone(settings, {}, {}, b);
    EXPECT_EQ(gone.start().key, "pawp_lb:{spk}");
    EXPECT_TRUE(gone.chosen_device_missing());
    gone.stop();
}

TEST_F(WasapiLoopback, ComFailuresWhileListing) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    const auto b = backends();

    // No enumerator at all: the backend is not there, and listing says nothing.
    fake.create_hr = REGDB_E_CLASSNOTREG;
    EXPECT_FALSE(b->loopback->available());
    EXPECT_TRUE(list_capture_targets(*b).empty());
    try {
        b->loopback->open_instance();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "WASAPI: cannot create the device enumerator: REGDB_E_CLASSNOTREG "
                     "(0x80040154)");
    }

    // The enumeration itself fails: the listing passes the error on.
    fake.create_hr = S_OK;
    fake.enumerate_hr = E_OUTOFMEMORY;
    try {
        list_capture_targets(*b);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "WASAPI: cannot list the output devices: E_OUTOFMEMORY (0x8007000E)");
    }
}

// COM works on a thread that chose a single-threaded apartment (Qt's GUI
// thread does), and that thread keeps its apartment.
TEST_F(WasapiLoopback, ListsFromASingleThreadedApartment) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    fake.default_endpoint = 0;
    const auto b = backends();
    std::vector<CaptureTarget> targets;
    // Starts at a value that the check at the end rejects, so a CoGetApartmentType that failed and
    // wrote nothing could not pass for a kept apartment.
    APTTYPE after = APTTYPE_MTA;
    std::thread gui([&] {
        // S_OK means that this very call set up the apartment; S_FALSE would mean that the thread
        // already had one. A failing ASSERT leaves the lambda alone, not the test, but `targets`
        // then stays empty and the size check after the join fails.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        targets = list_capture_targets(*b);
        APTTYPEQUALIFIER q;
        CoGetApartmentType(&after, &q);
        CoUninitialize();
    });
    gui.join();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].is_default, true);
    // COM reports the first single-threaded apartment of a process as the main one. Which kind
    // this thread gets depends on what ran before it, so both are accepted.
    EXPECT_TRUE(after == APTTYPE_STA || after == APTTYPE_MAINSTA) << after;
}

// ---- formats and channels -----------------------------------------------------

struct FormatCase {
    const char* what;
    std::vector<std::uint8_t> mix;
    int mix_channels;
    int out_channels;
    std::vector<std::uint8_t> bytes;  // one packet
    UINT32 frames;
    std::vector<std::int16_t> want;
};

// Copies the values as they lie in memory, which on Windows is the little-endian layout of the
// samples in a packet.
template <class T>
std::vector<std::uint8_t> raw(std::initializer_list<T> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// Writes the low three bytes of each value, lowest first, and drops the sign byte. For -0x123457
// the 32 bits are 0xFFEDCBA9, so the bytes are A9 CB ED; the top two read back as 0xEDCB, which is
// the -0x1235 expected below.
std::vector<std::uint8_t> packed24(std::initializer_list<std::int32_t> values) {
    std::vector<std::uint8_t> out;
    for (std::int32_t v : values) {
        const auto u = static_cast<std::uint32_t>(v);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
        out.push_back(static_cast<std::uint8_t>((u >> 16) & 0xFF));
    }
    return out;
}

// The 5.1 case by numbers: the samples shift down to 16 bits first, so 9 << 16 becomes 9, and
// centre plus back add 2 × 9 × 0.7071 = 12.73 to each side. The first frame gives 32767 + 12.73,
// clipped to 32767, and -256 + 12.73 = -243.27, cut to -243. The second gives 13.73 and 14.73, cut
// to 13 and 14. Unsigned 8-bit is centred on 128 and multiplied by 256: 255 becomes 127 × 256 =
// 32512.
TEST_F(WasapiLoopback, MixFormatsBecomeInt16WithTheCaptureScalingAndChannels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Floats are cut toward zero, not rounded: 0.25 × 32767 = 8191.75 gives 8191. The case with
    // one output channel shows that the mean is taken after the conversion: -0.25 and 0.75 become
    // -8191 and 24575, whose mean is 8192. Averaging the floats first would give 0.25 and so 8191.
    const std::vector<FormatCase> cases = {
        {"float stereo, both sides: clipped, NaN silent, scaled by 32767 and truncated",
         test::float_format(2, 48000),
         2,
         2,
         raw<float>({0.0f, 0.25f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -2.0f, nan, 0.1f}),
         5,
         {0, 8191, 16383, -16383, 32767, -32767, 32767, -32767, 0, 3276}},
        {"float stereo to one channel: the mean of the sides",
         test::float_format(2, 48000),
         2,
         1,
         raw<float>({0.5f, -0.5f, -0.25f, 0.75f}),
         2,
         {0, 8192}},
        {"float mono (plain WAVEFORMATEX) to two channels: duplicated",
         test::float_format(1, 48000, false),
         1,
         2,
         raw<float>({0.5f, -1.0f}),
         2,
         {16383, 16383, -32767, -32767}},
        {"int16 stereo (plain PCM) keeps its samples",
         test::pcm_format(2, 48000, 16, 0, false),
         2,
         2,
         raw<std::int16_t>({-32768, 32767, 1, -1}),
         2,
         {-32768, 32767, 1, -1}},
        {"packed 24-bit: the top 16 bits",
         test::pcm_format(2, 48000, 24),
         2,
         2,
         packed24({0x123456, -0x123457, 0x7FFFFF, -0x800000}),
         2,
         {0x1234, -0x1235, 32767, -32768}},
        {"24 valid bits in 32, 5.1: centre and backs folded in at -3 dB, LFE left out, clipped",
         test::pcm_format(6, 48000, 32, 24),
         6,
         2,
         raw<std::int32_t>({0x7FFFFF00, -0x01000000, 9 << 16, 9 << 16, 9 << 16, 9 << 16,  //
                            0x00010000, 0x00020000, 9 << 16, 9 << 16, 9 << 16, 9 << 16}),
         2,
         {32767, -243, 13, 14}},
        {"unsigned 8-bit",
         test::pcm_format(1, 48000, 8, 0, false),
         1,
         1,
         std::vector<std::uint8_t>{0, 128, 255},
         3,
         {-32768, 0, 32512}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        fake.endpoints = {endpoint(L"{a}", L"Speakers", c.mix)};
        FakePacket p;
        p.frames = c.frames;
        p.bytes = c.bytes;
        fake.endpoints[0].packets = {p};
        // One block holds the packet exactly.
        Open o = open(0, c.out_channels, c.frames);
        o.stream->start();
        // The fake's clock runs on from case to case, so the end is set relative to now. An
        // absolute 5 ms would already lie in the past for the second case.
        ASSERT_TRUE(fake.clock().run_until(fake.clock().now() + 5ms));
        close(o);
        const auto got = o.got->copy();
        // The recording may go on after the packet, so its beginning alone is compared. The ASSERT
        // makes sure that the range taken below exists.
        ASSERT_GE(got.size(), c.want.size());
        EXPECT_EQ(std::vector<std::int16_t>(got.begin(), got.begin() + c.want.size()), c.want);
        EXPECT_EQ(o.got->channels, c.out_channels);
    }
}

TEST_F(WasapiLoopback, SilentPacketsAndDiscontinuities) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    add_packets<float>(fake.endpoints[0], 0ms, 4, 480, 48000, 2,
                       [](std::size_t, int) { return 0.5f; });
    // With blocks of 480 frames, each of the first four packets fills one block, so the status of
    // packet i is statuses[i]. Packet 1 keeps its 0.5 samples although it is flagged silent; they
    // show whether the data is wrongly read.
    fake.endpoints[0].packets[0].flags = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    fake.endpoints[0].packets[1].flags = AUDCLNT_BUFFERFLAGS_SILENT;
    fake.endpoints[0].packets[3].flags = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    // The sound stops, and starts again at 0.5 s: Windows flags that packet too.
    add_packets<float>(fake.endpoints[0], 500ms, 1, 480, 48000, 2,
                       [](std::size_t, int) { return 0.5f; });
    fake.endpoints[0].packets[4].flags = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    Open o = open(0, 1, 480);
    o.stream->start();
    ASSERT_TRUE(fake.clock().run_until(600ms));
    close(o);
    const auto got = o.got->copy();
    // One channel at 48000 Hz makes 48 samples per millisecond. The packet at 500 ms thus begins
    // at sample 24000, and the recording has to reach 24000 + 480 for the lookups below to be in
    // range.
    ASSERT_GE(got.size(), 500u * 48u + 480u);
    EXPECT_EQ(got[0], 16383);
    EXPECT_EQ(got[480], 0) << "a silent packet's data is not read";
    EXPECT_EQ(got[960], 16383);
    EXPECT_EQ(got[500 * 48], 16383) << "the sound after the silence lands where it played";
    EXPECT_EQ(got[500 * 48 - 1], 0);
    // The first packet's discontinuity is the stream's start, and one after a
    // silence the sound starting again; only the one within the sound is reported.
    std::lock_guard lock(o.got->mutex);
    const auto overflows =
        std::count(o.got->statuses.begin(), o.got->statuses.end(), STREAM_INPUT_OVERFLOW);
    // Packet 0 carries the discontinuity flag and still reports 0. Of the three flagged packets,
    // number 3 alone may yield an overflow, and so the count is 1.
    EXPECT_EQ(o.got->statuses[0], 0u);
    EXPECT_EQ(o.got->statuses[3], STREAM_INPUT_OVERFLOW);
    EXPECT_EQ(overflows, 1);
}

// ---- silence and the clock -------------------------------------------------------

TEST_F(WasapiLoopback, NothingPlayingStillDeliversSilenceAtTheClocksPace) {
    for (const bool events : {true, false}) {
        SCOPED_TRACE(events ? "event-driven" : "polled");
        fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
        // The second round goes on with the same clock, so the second that is measured starts from
        // the current time.
        const auto start = fake.clock().now();
        Open o = open(0, 2, 2400, events);
        o.stream->start();
        ASSERT_TRUE(fake.clock().run_until(start + 1s));
        // 2400 frames at 48000 Hz last 50 ms. After 1 s the silence may reach 0.9 s, and 900 / 50
        // = 18 blocks. Both reading modes must come to the same number, as the pace is set by the
        // clock and not by wake-ups.
        EXPECT_EQ(o.got->block_count(), 18) << "50 ms blocks up to 0.1 s behind the clock";
        for (std::int16_t s : o.got->copy())
            ASSERT_EQ(s, 0);
        close(o);
    }
}

TEST_F(WasapiLoopback, PacedSilenceKeepsTheSoundWhereItPlayed) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    // 0.5 s of sound from 0.1 s, in 10 ms packets; nothing before or after.
    add_packets<float>(fake.endpoints[0], 100ms, 50, 480, 48000, 2,
                       [](std::size_t, int) { return 0.5f; });
    Open o = open(0, 1, 2400);
    o.stream->start();
    ASSERT_TRUE(fake.clock().run_until(1500ms));
    close(o);
    const auto got = o.got->copy();
    const auto first = std::find(got.begin(), got.end(), 16383) - got.begin();
    // Searching backwards and measuring from rend() gives the position one past the last loud
    // sample, so last - first is the length of the sound: 50 packets × 480 frames = 24000. A gap
    // or a lost packet within the sound would change it.
    const auto last = got.rend() - std::find(got.rbegin(), got.rend(), 16383);
    // Where the sound played, and the silence after it brings the stream up
    // to 0.1 s behind the clock (whole blocks only).
    EXPECT_NEAR(static_cast<double>(first), 0.1 * 48000, 1);
    EXPECT_EQ(last - first, 24000);
    // The clock stops at 1.5 s and the stream trails it by 0.1 s, which leaves 1.4 s or 67200
    // samples. The tolerance is one block of 2400, because a block that is not full is not handed
    // out.
    EXPECT_NEAR(static_cast<double>(got.size()), 1.4 * 48000, 2400);
}

TEST_F(WasapiLoopback, ALongGapMakesUpAtMostOneSecondOfSilence) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    Open o = open(0, 1, 2400);
    o.stream->start();
    // The machine sleeps for ten seconds at 0.5 s.
    fake.clock().jump(500ms, 10500ms);
    ASSERT_TRUE(fake.clock().run_until(11s));
    close(o);
    EXPECT_EQ(o.got->block_count(), 38) << "0.5 s, then 1 s made up, then 0.5 s, 0.1 s behind";
}

// Late packets: the audio engine hands a stretch of the sound over only
// after a stall. Shorter than the 0.1 s that silence trails the clock, it
// lands seamlessly; longer, the silence made meanwhile is paid back later,
// so the stream never runs ahead of the clock; and nothing of the sound is lost.
TEST_F(WasapiLoopback, LatePacketsAfterAStallAddNoTimeAndLoseNoSound) {
    struct Case {
        const char* what;
        std::chrono::milliseconds stall;
        std::size_t max_zeros_inside;
    };
    for (const Case& c : std::vector<Case>{
             {"a stall of 80 ms", 80ms, 0},
             {"a stall of 250 ms", 250ms, 150 * 48},
         }) {
        SCOPED_TRACE(c.what);
        // A separate fake per case: its clock starts anew, so the absolute times in the packets
        // hold for both cases.
        FakeWasapi world;
        world.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
        // One second of sound from 0.2 s in 10 ms packets; those that played
        // from 0.5 s during the stall come only when it ends.
        add_packets<float>(world.endpoints[0], 200ms, 100, 480, 48000, 2,
                           [](std::size_t, int) { return 0.5f; });
        // The real time of playing has to be saved in `played` before `due` is overwritten. With a
        // stall of 80 ms the eight packets from 500 to 570 ms all arrive at 580 ms; with 250 ms,
        // twenty-five arrive at 750 ms.
        for (auto& p : world.endpoints[0].packets) {
            if (p.due >= 500ms && p.due < 500ms + c.stall) {
                p.played = p.due;
                p.due = 500ms + c.stall;
            }
        }
        WasapiLoopbackBackend backend(world.system());
        auto instance = backend.open_instance();
        auto got = std::make_shared<Recorded>();
        auto stream = instance->open_int16_stream(0, 1, 48000, 2400, Recorded::sink(got));
        stream->start();
        ASSERT_TRUE(world.clock().run_until(2s));
        stream->stop();
        stream->close();
        instance->release();

        const auto samples = got->copy();
        EXPECT_EQ(std::count(samples.begin(), samples.end(), 16383), 48000) << "all the sound";
        // `first` is the first loud sample, and base() turns the reverse iterator into a forward
        // one just past the last loud sample. The zeros counted between them are silence that was
        // put inside the sound.
        const auto first = std::find(samples.begin(), samples.end(), 16383);
        const auto last = std::find(samples.rbegin(), samples.rend(), 16383).base();
        EXPECT_EQ(first - samples.begin(), 200 * 48) << "where it played";
        // Silence trails the clock by 100 ms, so a stall of 80 ms ends before any has to be made
        // and no zero is allowed. After 250 ms, at most 250 - 100 = 150 ms may have been filled
        // in, or 150 × 48 = 7200 samples.
        EXPECT_LE(static_cast<std::size_t>(std::count(first, last, 0)), c.max_zeros_inside);
        EXPECT_NEAR(static_cast<double>(samples.size()), 1.9 * 48000, 2400)
            << "the stream keeps 0.1 s behind the clock, late packets or not";
    }
}

// Surround endpoints: what plays on the centre (the voice, usually) and the
// surrounds reaches the capture; the LFE does not.
TEST_F(WasapiLoopback, SurroundMixesAreFoldedDownByTheirChannelMask) {
    struct Case {
        const char* what;
        int channels;
        // Counts from 0 in the order in which the samples are interleaved. In both layouts 2 is
        // the centre and 3 the LFE; 5 is the back right of 5.1 and 6 the side left of 7.1.
        int loud;  // the one channel that plays
        std::int16_t left, right;
    };
    // 0.5 at -3 dB: trunc(16383 × 0.7071).
    for (const Case& c : std::vector<Case>{
             {"5.1, voice on the centre", 6, 2, 11584, 11584},
             {"5.1, the LFE alone", 6, 3, 0, 0},
             {"5.1, back right", 6, 5, 0, 11584},
             {"7.1, side left", 8, 6, 11584, 0},
         }) {
        SCOPED_TRACE(c.what);
        FakeWasapi world;
        world.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(c.channels, 48000))};
        add_packets<float>(world.endpoints[0], 0ms, 5, 480, 48000, c.channels,
                           [&](std::size_t, int ch) { return ch == c.loud ? 0.5f : 0.0f; });
        WasapiLoopbackBackend backend(world.system());
        auto instance = backend.open_instance();
        ASSERT_EQ(instance->device_info(0).max_input_channels, c.channels);
        auto got = std::make_shared<Recorded>();
        auto stream = instance->open_int16_stream(0, 2, 48000, 2400, Recorded::sink(got));
        stream->start();
        ASSERT_TRUE(world.clock().run_until(60ms));
        stream->stop();
        stream->close();
        instance->release();
        const auto samples = got->copy();
        // Five packets of 480 frames fill one block of 2400, which makes 4800 samples in two
        // channels. At 60 ms no silence is due yet, as it trails the clock by 0.1 s, so every
        // sample can be compared with the expected level.
        ASSERT_EQ(samples.size(), 4800u);
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            ASSERT_EQ(samples[i], c.left) << i;
            ASSERT_EQ(samples[i + 1], c.right) << i;
        }
    }
}

// ---- reading modes ----------------------------------------------------------------

TEST_F(WasapiLoopback, EventDrivenWherePossibleElsePolledAtTheDevicePeriod) {
    const DWORD loopback = AUDCLNT_STREAMFLAGS_LOOPBACK;
    const DWORD events = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    struct Mode {
        const char* what;
        bool system_events;
        // Affects the attempt with the event flag alone: in the second case the plain loopback
        // attempt that follows succeeds. want_flags lists each Initialize call in order, so the
        // refused attempt shows up there too.
        HRESULT event_initialize_hr;
        std::vector<DWORD> want_flags;
        int want_handles;
    };
    for (const Mode& m : std::vector<Mode>{
             {"event-driven", true, S_OK, {events}, 1},
             {"events refused: a second client, polled", true, E_INVALIDARG, {events, loopback}, 0},
             {"system without loopback events: polled", false, S_OK, {loopback}, 0},
         }) {
        SCOPED_TRACE(m.what);
        FakeWasapi world;
        world.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
        world.endpoints[0].period = 30'000;  // 3 ms
        world.endpoints[0].event_initialize_hr = m.event_initialize_hr;
        // 144 frames at 48000 Hz last 3 ms, so one packet falls due per device period, the first
        // at 5 ms and the tenth at 32 ms. A reader that wakes once per period has long fetched all
        // ten by 100 ms.
        add_packets<float>(world.endpoints[0], 5ms, 10, 144, 48000, 2,
                           [](std::size_t, int) { return 0.25f; });
        WasapiLoopbackBackend backend(world.system(m.system_events));
        auto instance = backend.open_instance();
        auto got = std::make_shared<Recorded>();
        auto stream = instance->open_int16_stream(0, 2, 48000, 144, Recorded::sink(got));
        stream->start();
        ASSERT_TRUE(world.clock().run_until(100ms));
        stream->stop();
        stream->close();
        instance->release();
        const auto log = world.log(0);
        EXPECT_EQ(log.initialize_flags, m.want_flags);
        EXPECT_EQ(log.event_handles, m.want_handles);
        EXPECT_EQ(world.packets(0), 10);
        // Holds for the event-driven mode too: its wait is bounded by the period, so a missing
        // event, as when nothing plays, does not keep the thread from making silence.
        for (long long t : world.clock().timeouts())
            ASSERT_EQ(t, 3) << "waits last one device period";
        // The very first sample is sound (0.25 × 32767, cut to 8191) although the first packet is
        // due at 5 ms. No silence is put in front of so short a delay, whereas
        // PacedSilenceKeepsTheSoundWhereItPlayed expects it before a sound that starts at 100 ms.
        EXPECT_EQ(got->copy()[0], 8191);
    }
}

TEST_F(WasapiLoopback, StreamCallsStayOnTheCaptureThreadInTheMultithreadedApartment) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    add_packets<float>(fake.endpoints[0], 0ms, 3, 480, 48000, 2,
                       [](std::size_t, int) { return 0.1f; });
    Open o = open(0, 2, 480);
    o.stream->start();
    EXPECT_TRUE(o.stream->is_active());
    ASSERT_TRUE(fake.clock().run_until(50ms));
    o.stream->stop();
    EXPECT_FALSE(o.stream->is_active());
    // Stopped streams start again.
    o.stream->start();
    EXPECT_TRUE(o.stream->is_active());
    close(o);
    const auto log = fake.log(0);
    // The second start is the restart above and the second stop comes from close(), so each start
    // is paired with one stop.
    EXPECT_EQ(log.starts, 2);
    EXPECT_EQ(log.stops, 2);
    // Ensures that the loop has something to compare and that index 0 exists. The list spans both
    // runs of the stream, so the thread has to be the same before the stop and after the restart.
    ASSERT_GE(log.stream_threads.size(), 5u);
    for (std::size_t i = 0; i < log.stream_threads.size(); ++i) {
        EXPECT_EQ(log.stream_threads[i], log.stream_threads[0]);
        EXPECT_EQ(log.stream_apartments[i], APTTYPE_MTA);
    }
    EXPECT_NE(log.stream_threads[0], GetCurrentThreadId());
}

// ---- failures ---------------------------------------------------------------------

TEST_F(WasapiLoopback, OpenFailuresSayWhatFailedAndLeaveNothingOpen) {
    struct Case {
        const char* what;
        // Turns one step of a working endpoint into a failure. Every case starts from a fresh
        // endpoint, so the steps before the chosen one succeed and the message has to name exactly
        // the step that failed.
        std::function<void(test::FakeEndpointScript&)> set;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no audio client", [](auto& e) { e.activate_hr = E_ACCESSDENIED; },
         "WASAPI: cannot activate the audio client: E_ACCESSDENIED (0x80070005)"},
        {"stream refused", [](auto& e) { e.initialize_hr = AUDCLNT_E_DEVICE_IN_USE; },
         "WASAPI: cannot open the loopback stream: AUDCLNT_E_DEVICE_IN_USE (0x8889000A)"},
        // What Wine 8 answers for loopback capture.
        {"no capture service", [](auto& e) { e.get_service_hr = AUDCLNT_E_WRONG_ENDPOINT_TYPE; },
         "WASAPI: cannot open the capture service: AUDCLNT_E_WRONG_ENDPOINT_TYPE (0x88890003)"},
        {"mix format not readable", [](auto& e) { e.mix_format_hr = E_FAIL; },
         "WASAPI: cannot read the mix format: E_FAIL (0x80004005)"},
        {"a compressed mix format",
         [](auto& e) {
             // Rewrites the format in place as a plain header with nothing after it: cbSize 0
             // announces no extra bytes, and the resize then drops them. Channels, bits and rate
             // keep their values, which is why the message still quotes 2 ch, 32 bit and 48000 Hz.
             auto* f = reinterpret_cast<WAVEFORMATEX*>(e.mix.data());
             f->wFormatTag = 0x0055;
             f->cbSize = 0;
             e.mix.resize(sizeof(WAVEFORMATEX));
         },
         "WASAPI: unsupported mix format (tag 0x0055, 2 ch, 32 bit, 48000 Hz)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
        c.set(fake.endpoints[0]);
        WasapiLoopbackBackend backend(fake.system());
        auto instance = backend.open_instance();
        try {
            // The sink is empty because no block can arrive: the call is expected to throw before
            // there is a stream.
            instance->open_int16_stream(0, 2, 48000, 2400, Int16Sink{});
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        instance->release();
        // Counted while the backend and the instance object still exist, so it is release() that
        // has to let go of everything, not their destructors.
        EXPECT_EQ(test::fake_com_objects(), 0);
    }

    // The endpoint changed its rate since it was listed.
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 44100))};
    WasapiLoopbackBackend backend(fake.system());
    auto instance = backend.open_instance();
    try {
        // The caller asks for the 48000 Hz it saw in an earlier listing. The stream does not
        // resample, so a differing rate is an error rather than sound at the wrong speed.
        instance->open_int16_stream(0, 2, 48000, 2400, Int16Sink{});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WASAPI: the device now runs at 44100 Hz, not 48000 Hz");
    }
    // Start refused.
    fake.endpoints[0].start_hr = AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto stream = instance->open_int16_stream(0, 2, 44100, 2205, Int16Sink{});
    try {
        stream->start();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "WASAPI: cannot start the stream: AUDCLNT_E_SERVICE_NOT_RUNNING (0x88890010)");
    }
    EXPECT_FALSE(stream->is_active());
    stream->close();
    instance->release();
}

TEST_F(WasapiLoopback, ALostDeviceEndsTheStreamWithAClearMessage) {
    test::LogCapture log;
    fake.endpoints = {endpoint(L"{a}", L"Speakers (USB Audio)", test::float_format(2, 48000))};
    add_packets<float>(fake.endpoints[0], 0ms, 100, 480, 48000, 2,
                       [](std::size_t, int) { return 0.5f; });
    fake.endpoints[0].lost_at = 300ms;
    Open o = open(0, 2, 480);
    o.stream->start();
    // allow() lets time pass without demanding that the reader gets there. run_until(1s), used in
    // the other tests, does not suit here because the reader ends at 0.3 s.
    fake.clock().allow(1s);  // the thread stops reading at 0.3 s
    // The thread ends in real time, not in simulated time, so the test polls. It gives up after
    // 5000 rounds of at least about 1 ms each, and the check below then fails instead of hanging.
    for (int i = 0; i < 5000 && o.stream->is_active(); ++i)
        Sleep(1);
    EXPECT_FALSE(o.stream->is_active());
    const int blocks = o.got->block_count();
    // Packets of 10 ms and a loss at 300 ms make 30 blocks. The one either way allows for the
    // packet that falls due right at the loss.
    EXPECT_NEAR(blocks, 30, 1) << "what came before the loss";

    const std::string message =
        "Захват звука прерван: устройство «Speakers (USB Audio)» отключено или изменено "
        "(AUDCLNT_E_DEVICE_INVALIDATED (0x88890004))";
    // Counts errors alone, so other log lines do not matter: the loss has to be logged as an error
    // once, not again with each failed read.
    int errors = 0;
    for (const LogRecord& r : log.records()) {
        if (r.level == LogLevel::Error) {
            ++errors;
            EXPECT_EQ(r.message, message);
        }
    }
    EXPECT_EQ(errors, 1);
    try {
        // A lost stream cannot be started again. It repeats the reason for its end, so a caller
        // that missed the log line still learns which device went.
        o.stream->start();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
    close(o);
    EXPECT_EQ(o.got->block_count(), blocks);
}

TEST_F(WasapiLoopback, ReleasingTheInstanceEndsItsStreams) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    Open o = open(0, 2, 2400);
    o.stream->start();
    ASSERT_TRUE(fake.clock().run_until(200ms));
    o.instance->release();
    EXPECT_FALSE(o.stream->is_active());
    // Taken after release() returned. Simulated time is then allowed to go on and 100 ms of real
    // time pass, which would give a thread that was still reading the chance to add blocks.
    const int blocks = o.got->block_count();
    fake.clock().allow(400ms);
    Sleep(100);
    EXPECT_EQ(o.got->block_count(), blocks) << "nobody reads any more";
    // Closing a stream after its instance was released has to work, since the owner may let go of
    // the two in either order.
    o.stream->close();
}

// ---- following the outputs ---------------------------------------------------------

// What the capture hands to watch_outputs: it counts the calls, and notes
// any that comes after its owner let go of it (set `gone` then).
struct Changes {
    // Guards calls, probe and probed. `gone` and after_gone are atomic because the callback looks
    // at them before it takes the lock.
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::atomic<bool> gone{false};
    std::atomic<int> after_gone{0};
    // Called with the mutex held, so it must not call count() or wait_for(), which take the same
    // lock. To set it while calls may already come in, hold the mutex.
    std::function<bool()> probe;  // what the call notes besides, on the watcher's thread
    std::vector<bool> probed;

    // The function keeps a plain pointer to this object. The tests declare Changes after the
    // instance, so it would be destroyed first; they therefore call release() on the instance
    // before it leaves scope.
    std::function<void()> callback() {
        return [this] {
            if (gone.load())
                ++after_gone;
            std::lock_guard lock(mutex);
            ++calls;
            if (probe)
                probed.push_back(probe());
            cv.notify_all();
        };
    }
    // Waits for the total since the start, not for n further calls, so a later wait passes the
    // earlier count plus one. It returns false after 10 s of real time, which the tests turn into
    // a failure.
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST_F(WasapiLoopback, TheDefaultOutputMovingIsReportedAndNamed) {
    fake.endpoints = {endpoint(L"{spk}", L"Speakers", test::float_format(2, 48000)),
                      endpoint(L"{hp}", L"Headphones", test::float_format(2, 44100)),
                      endpoint(L"{usb}", L"USB Headset", test::pcm_format(1, 32000, 16))};
    // The script for the headset exists from the start, but the instance lists two outputs,
    // numbered 0 and 1. That leaves 2 as the next free number when the headset is plugged in
    // later.
    fake.removed = {L"{usb}"};  // not plugged in yet
    fake.default_endpoint = 0;
    WasapiLoopbackBackend backend(fake.system());
    auto instance = backend.open_instance();
    Changes changes;
    instance->watch_outputs(changes.callback());
    EXPECT_EQ(fake.registered(), 1);

    const auto first = instance->default_output();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "{spk}");
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(first->name, "Speakers [Loopback]");
    EXPECT_EQ(first->max_input_channels, 2);
    EXPECT_EQ(first->default_sample_rate, 48000.0);
    auto got = std::make_shared<Recorded>();
    auto stream = instance->open_int16_stream_by_id("{spk}", 2, 48000, 480, Recorded::sink(got));
    stream->start();
    EXPECT_EQ(stream->device_id(), "{spk}");

    // The headphones become the default: one call, and the new default named.
    fake.set_default(1);
    ASSERT_TRUE(changes.wait_for(1));
    const auto second = instance->default_output();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "{hp}");
    EXPECT_EQ(second->index, 1);
    EXPECT_EQ(second->name, "Headphones [Loopback]");
    EXPECT_EQ(second->default_sample_rate, 44100.0);
    EXPECT_TRUE(stream->is_active()) << "the stream itself stays where it is";
    EXPECT_EQ(stream->device_id(), "{spk}");

    // Another role's default, or the default input, moves no call's sound.
    const int before = changes.count();
    // Plays the notifications straight to the registered client. Two name another role, one names
    // the capture side and one reports a property, so none concerns the default output of the
    // console role. The pause after them is in real time, as there is no event to wait for when
    // nothing should happen.
    fake.notify([](IMMNotificationClient* c) {
        c->OnDefaultDeviceChanged(eRender, eCommunications, L"{spk}");
        c->OnDefaultDeviceChanged(eRender, eMultimedia, L"{spk}");
        c->OnDefaultDeviceChanged(eCapture, eConsole, L"{mic}");
        c->OnPropertyValueChanged(L"{spk}", PROPERTYKEY{});
    });
    Sleep(100);
    EXPECT_EQ(changes.count(), before);

    // A headset plugged in after the instance listed the outputs becomes the
    // default: it takes the next number, and the others keep theirs.
    fake.plug_in(2);
    fake.set_default(2);
    // One more call is enough: set_default has already returned, so default_output() names the
    // headset whichever of the two changes woke the watcher.
    ASSERT_TRUE(changes.wait_for(before + 1));
    const auto third = instance->default_output();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->id, "{usb}");
    EXPECT_EQ(third->index, 2);
    EXPECT_EQ(third->max_input_channels, 1);
    const auto listed = instance->devices();
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& rec : listed) {
        // Looks the expected number up by id, so the order of the list is left open. What must
        // hold is that {spk} and {hp} keep 0 and 1 and the newcomer gets 2.
        const int want = rec.id == "{spk}" ? 0 : rec.id == "{hp}" ? 1 : 2;
        EXPECT_EQ(rec.index, want) << *rec.id;
    }
    EXPECT_EQ(instance->device_info(2).name, "USB Headset [Loopback]");

    // No default output at all.
    fake.set_default(std::nullopt);
    EXPECT_FALSE(instance->default_output());

    // An empty function stops the calls.
    instance->watch_outputs({});
    const int stopped = changes.count();
    fake.set_default(0);
    Sleep(100);
    EXPECT_EQ(changes.count(), stopped);

    stream->stop();
    stream->close();
    instance->release();
    EXPECT_EQ(fake.registered(), 0) << "unregistered on release";
    // drop_clients() makes the fake let go of the clients it kept and returns what is left of each
    // reference count. Anything above 0 would be a reference that the backend holds on to.
    for (const ULONG left : fake.drop_clients())
        EXPECT_EQ(left, 0u) << "the backend keeps no reference to its client";
    EXPECT_THROW(instance->default_output(), std::runtime_error) << "released";
}

// A read that fails ends the stream: it says it is inactive by the time the
// watcher hears of it, with or without the system's notifications.
TEST_F(WasapiLoopback, ALostStreamIsReportedOnceItIsInactive) {
    struct Case {
        const char* what;
        HRESULT lost_hr;
        HRESULT register_hr;
    };
    for (const Case& c : std::vector<Case>{
             {"the device invalidated (unplugged, or its format changed)",
              AUDCLNT_E_DEVICE_INVALIDATED, S_OK},
             {"the audio service restarted after sleep, no notifications",
              AUDCLNT_E_SERVICE_NOT_RUNNING, E_ACCESSDENIED},
         }) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        FakeWasapi world;
        world.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
        world.endpoints[0].lost_at = 300ms;
        // Must be set before watch_outputs, which is where the client gets registered. A refusal
        // there is not an error for the caller: it is logged, and a lost stream is reported all
        // the same.
        world.register_hr = c.register_hr;
        WasapiLoopbackBackend backend(world.system());
        auto instance = backend.open_instance();
        Changes changes;
        instance->watch_outputs(changes.callback());
        EXPECT_EQ(world.registered(), SUCCEEDED(c.register_hr) ? 1 : 0);
        auto stream = instance->open_int16_stream_by_id(
            "{a}", 2, 48000, 480, Recorded::sink(std::make_shared<Recorded>()));
        InputStream* raw_stream = stream.get();
        {
            // The watcher is already active, so the probe is set under the lock. It is set before
            // start(), as the loss at 300 ms cannot come before the stream runs.
            std::lock_guard lock(changes.mutex);
            changes.probe = [raw_stream] { return raw_stream->is_active(); };
        }
        stream->start();
        world.clock().allow(1s);
        ASSERT_TRUE(changes.wait_for(1));
        EXPECT_FALSE(stream->is_active());
        EXPECT_EQ(stream->device_id(), "{a}") << "the output it was on";
        {
            std::lock_guard lock(changes.mutex);
            // One entry with the value false says two things: the loss was reported exactly once,
            // and is_active() was already false at that moment. In the other order, a capture that
            // asks the stream from within the callback would take it for alive.
            EXPECT_EQ(changes.probed, std::vector<bool>{false});
        }
        bool warned = false;
        for (const LogRecord& r : log.records())
            warned |= r.message == "WASAPI: the default output is not followed";
        EXPECT_EQ(warned, FAILED(c.register_hr));
        stream->close();
        instance->release();
    }
}

TEST_F(WasapiLoopback, AnOutputRemovedThatIsNotInUseLeavesTheStreamReading) {
    fake.endpoints = {endpoint(L"{spk}", L"Speakers", test::float_format(2, 48000)),
                      endpoint(L"{hp}", L"Headphones", test::float_format(2, 48000))};
    fake.default_endpoint = 0;
    add_packets<float>(fake.endpoints[0], 0ms, 100, 480, 48000, 2,
                       [](std::size_t, int) { return 0.5f; });
    WasapiLoopbackBackend backend(fake.system());
    auto instance = backend.open_instance();
    Changes changes;
    instance->watch_outputs(changes.callback());
    auto got = std::make_shared<Recorded>();
    auto stream = instance->open_int16_stream(0, 1, 48000, 480, Recorded::sink(got));
    stream->start();
    ASSERT_TRUE(fake.clock().run_until(300ms));

    // The unplugged output is the one not being read. The watcher hears of it, as it cannot know
    // what its listener cares about, while the stream on {spk} goes on.
    fake.unplug(1);
    ASSERT_TRUE(changes.wait_for(1));
    ASSERT_TRUE(fake.clock().run_until(900ms));
    EXPECT_TRUE(stream->is_active());
    // With blocks of 480 frames each packet is one block. Those due at 0, 10, 20 and so on up to
    // 900 ms inclusive make 91.
    EXPECT_EQ(got->block_count(), 91) << "every packet due by 0.9 s";
    EXPECT_EQ(instance->default_output()->id, "{spk}");
    const auto listed = instance->devices();
    // Here the unplugged output is missing from the list, while {spk} keeps its place. Asking for
    // {hp} by its id or opening it must then fail with the same error as an unknown device.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "{spk}");
    // Windows still finds the unplugged endpoint by its id; it is gone all the same.
    try {
        instance->device_info_by_id("{hp}");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WASAPI: cannot open the device: ERROR_NOT_FOUND (0x80070490)");
    }
    EXPECT_THROW(instance->open_int16_stream_by_id("{hp}", 2, 48000, 480, Int16Sink{}),
                 std::runtime_error);
    stream->stop();
    stream->close();
    instance->release();
}

// The system may call the client while it is being unregistered and after
// (the fake keeps it and calls it still), and a stream may be lost during
// the release: none of that reaches the capture once release() returned.
TEST_F(WasapiLoopback, NotificationsDuringAndAfterReleaseReachNobody) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        FakeWasapi world;
        world.endpoints = {endpoint(L"{spk}", L"Speakers", test::float_format(2, 48000)),
                           endpoint(L"{hp}", L"Headphones", test::float_format(2, 48000))};
        world.default_endpoint = 0;
        // Moves the loss from 0 to 80 ms over the five rounds, so it meets the release at
        // different points.
        world.endpoints[0].lost_at = std::chrono::milliseconds(20 * round);
        WasapiLoopbackBackend backend(world.system());
        auto instance = backend.open_instance();
        Changes changes;
        instance->watch_outputs(changes.callback());
        auto stream = instance->open_int16_stream_by_id(
            "{spk}", 2, 48000, 480, Recorded::sink(std::make_shared<Recorded>()));
        stream->start();
        world.clock().allow(1s);

        std::atomic<bool> done{false};
        // Moves the default back and forth without a pause, so that release() below runs while
        // notifications are coming in on another thread.
        std::thread system([&] {
            for (int i = 0; !done.load(); ++i)
                world.set_default(static_cast<std::size_t>(i % 2), true);
        });
        ASSERT_TRUE(changes.wait_for(1));
        instance->release();
        // Set straight after release() returned: a callback that begins from now on is counted in
        // after_gone. The calls keep coming from two threads, the one above and the loop below.
        changes.gone = true;
        for (int i = 0; i < 50; ++i) {
            world.unplug(1, true);
            world.plug_in(1, true);
        }
        done = true;
        system.join();
        world.set_default(1, true);
        Sleep(50);
        EXPECT_EQ(changes.after_gone.load(), 0);
        EXPECT_FALSE(stream->is_active());
        // On a released instance this is quietly ignored and registers nothing, whereas devices()
        // and default_output() throw once released.
        instance->watch_outputs(changes.callback());
        EXPECT_EQ(world.registered(), 0) << "a released instance watches nothing";
        for (const ULONG left : world.drop_clients())
            EXPECT_EQ(left, 0u);
        stream->close();
    }
}

// ---- the capture session on this backend ------------------------------------------

struct Chunks {
    // Shared between the test and the two callbacks of the capture, which hold it through a
    // shared_ptr, so it outlives whichever of them ends last. The mutex guards both lists.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> wavs;
    std::vector<double> levels;
};

TEST_F(WasapiLoopback, CaptureSessionCutsTheSoundByTheClockOfPacedSilence) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    fake.default_endpoint = 0;
    // One second of a 440 Hz tone from 0.5 s, then nothing at all.
    add_packets<float>(fake.endpoints[0], 500ms, 100, 480, 48000, 2, [](std::size_t f, int) {
        return 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 *
                                                  static_cast<double>(f) / 48000.0));
    });
    auto chunks = std::make_shared<Chunks>();
    LoopbackCapture capture(
        CaptureSettings{},
        [chunks](std::string wav, double) {
            std::lock_guard lock(chunks->mutex);
            chunks->wavs.push_back(std::move(wav));
            chunks->cv.notify_all();
        },
        [chunks](double rms) {
            std::lock_guard lock(chunks->mutex);
            chunks->levels.push_back(rms);
            chunks->cv.notify_all();
        },
        backends());
    const CaptureTarget target = capture.start();
    EXPECT_EQ(target.key, "pawp_lb:{a}");
    EXPECT_EQ(capture.sample_rate(), 48000);
    EXPECT_EQ(capture.active_label(), "[LOOPBACK] Speakers [Loopback] \u00B7 WASAPI loopback");

    // Only the paced silence after the tone ends the utterance before a stop.
    ASSERT_TRUE(fake.clock().run_until(3s));
    {
        // 3 s less the 0.1 s that silence trails the clock make 2.9 s, or 58 blocks of 50 ms, each
        // with its level. The wait is in real time, because the chunks may be handed over later
        // than the simulated clock was run.
        std::unique_lock lock(chunks->mutex);
        ASSERT_TRUE(chunks->cv.wait_for(
            lock, 10s, [&] { return !chunks->wavs.empty() && chunks->levels.size() >= 58; }))
            << "utterances " << chunks->wavs.size() << ", levels " << chunks->levels.size();
    }
    // The lock of the block above is released before this. stop() brings a last level through a
    // callback that takes the same mutex, so holding it here could block for good.
    capture.stop();
    std::lock_guard lock(chunks->mutex);
    ASSERT_EQ(chunks->wavs.size(), 1u);
    // The WAV header takes 44 bytes and a sample two, in one channel: one second at 48000 Hz is
    // 96000 bytes of data. The stereo mix has been folded to mono by then.
    const double seconds = static_cast<double>(chunks->wavs[0].size() - 44) / 2.0 / 48000.0;
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, 1.0 + 0.28 + 0.7 + 0.1) << "the tone, its preroll and hang";
    EXPECT_EQ(chunks->levels.size(), 59u)
        << "every 50 ms block up to 0.1 s behind the clock, then 0.0 at stop";
    EXPECT_EQ(chunks->levels.back(), 0.0);
}

TEST_F(WasapiLoopback, CaptureSessionOnAChosenKeyThatCannotOpen) {
    fake.endpoints = {endpoint(L"{a}", L"Speakers", test::float_format(2, 48000))};
    fake.endpoints[0].get_service_hr = AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    CaptureSettings settings;
    settings.target_key = "pawp_lb:{a}";
    LoopbackCapture capture(settings, {}, {}, backends());
    try {
        // The chosen endpoint is present but cannot be opened, and that is an error shown to the
        // user with its label and reason. A chosen endpoint that is absent is treated differently:
        // the start then takes the default output.
        capture.start();
        ADD_FAILURE();
    } catch (const AudioCaptureError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Не удалось открыть выбранное устройство:\n"
                  "[LOOPBACK] Speakers [Loopback] \u00B7 WASAPI loopback\n"
                  "WASAPI: cannot open the capture service: AUDCLNT_E_WRONG_ENDPOINT_TYPE "
                  "(0x88890003)");
    }
    // Stopping a capture whose start failed has to be harmless, as a caller may clean up without
    // knowing how far it got.
    capture.stop();
}

// ---- the capture session following the outputs ------------------------------------

const std::string SPEAKERS = "[LOOPBACK] Speakers [Loopback] \u00B7 WASAPI loopback";
const std::string HEADSET = "[LOOPBACK] Headset [Loopback] \u00B7 WASAPI loopback";

using Followed = test::CaptureRecorder;

// The follower's own check comes once a minute here: what moves the capture
// in these tests is what the backend reports.
FollowTiming reported_changes_only() {
    // The backstop is far longer than these tests need, so a switch that happens in one was caused
    // by a report from the backend. pause_for ignores the pause it is asked about and answers 1
    // ms, which keeps the follower's waits short.
    FollowTiming t;
    t.backstop = 60s;
    t.pause_for = [](std::chrono::milliseconds) { return 1ms; };
    return t;
}

// Like the fixture's backends(), but for a fake that belongs to one case. `world` is taken by
// reference, so it has to be declared before the capture that uses the result and outlive it.
std::shared_ptr<AudioBackends> backends_on(FakeWasapi& world) {
    auto b = std::make_shared<AudioBackends>();
    b->loopback = std::make_shared<WasapiLoopbackBackend>(world.system());
    return b;
}

// Reads four little-endian bytes, starting with the highest. 48000 is stored as 80 BB 00 00 and
// comes back as 0x0000BB80. The cast to unsigned char matters: a byte such as 0x80 could otherwise
// be extended as a negative number and overwrite the upper bits.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// A headset becomes the default while listening in "Авто": capture reopens
// on it (at its own rate where it runs at another, as a Bluetooth headset
// in hands-free mode does), and what it plays is cut into utterances.
TEST_F(WasapiLoopback, CaptureMovesToANewDefaultOutput) {
    struct Case {
        const char* what;
        int channels, rate;
    };
    for (const Case& c : std::vector<Case>{
             {"a headset at the same rate", 2, 48000},
             {"a Bluetooth hands-free headset, mono at 16 kHz", 1, 16000},
         }) {
        SCOPED_TRACE(c.what);
        FakeWasapi world;
        world.endpoints = {endpoint(L"{spk}", L"Speakers", test::float_format(2, 48000)),
                           endpoint(L"{hs}", L"Headset", test::float_format(c.channels, c.rate))};
        world.default_endpoint = 0;
        // One second of a tone from 0.3 s, on the headset.
        add_packets<float>(world.endpoints[1], 300ms, 100, static_cast<UINT32>(c.rate / 100),
                           c.rate, c.channels, [&](std::size_t f, int) {
                               return 0.3f *
                                      static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 *
                                                                  static_cast<double>(f) / c.rate));
                           });
        Followed seen;
        LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, backends_on(world));
        capture.set_change_callback(seen.change_fn());
        capture.set_follow_timing(reported_changes_only());
        EXPECT_EQ(capture.start().key, "pawp_lb:{spk}");
        ASSERT_TRUE(world.clock().run_until(200ms));

        // Comes at 200 ms, before the headset's tone begins at 300 ms, so the whole tone can be
        // captured once the session has moved.
        world.set_default(1);
        ASSERT_TRUE(seen.wait([&] { return !seen.changes.empty(); }));
        // The change is reported when the move is complete: the label and the rate read from the
        // capture right after it already belong to the headset, and the old stream has been
        // stopped.
        const CaptureChange change = seen.change_list().front();
        EXPECT_EQ(change.kind, CaptureChange::Kind::device_switched);
        EXPECT_EQ(change.old_label, SPEAKERS);
        EXPECT_EQ(change.new_label, HEADSET);
        ASSERT_TRUE(change.target);
        EXPECT_EQ(change.target->key, "pawp_lb:{hs}");
        EXPECT_EQ(capture.active_label(), HEADSET);
        EXPECT_EQ(capture.sample_rate(), c.rate);
        EXPECT_EQ(world.log(1).starts, 1);
        EXPECT_EQ(world.log(0).stops, 1) << "the speakers' stream is closed";

        ASSERT_TRUE(world.clock().run_until(3s));
        ASSERT_TRUE(seen.wait([&] { return !seen.chunks.empty(); }));
        capture.stop();
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.chunks.size(), 1u);
        // Offset 24 of the WAV header holds the sample rate and offset 40 the size of the data in
        // bytes. The file has to carry the headset's own rate, 16000 in the second case, or the
        // speech would play at the wrong speed. With two bytes per sample, one second there is
        // 32000 bytes.
        EXPECT_EQ(u32_at(seen.chunks[0], 24), static_cast<std::uint32_t>(c.rate));
        const double seconds = u32_at(seen.chunks[0], 40) / 2.0 / c.rate;
        EXPECT_GE(seconds, 1.0);
        EXPECT_LE(seconds, 1.0 + 0.28 + 0.7 + 0.1) << "the tone, its preroll and hang";
        EXPECT_EQ(seen.changes.size(), 1u);
    }
}

// The output in use is unplugged and Windows makes the speakers the default.
// Only the stream's loss tells the capture here (no notification is played):
// it reopens on the default at once, in "Авто" and after a device chosen by
// hand alike, and says which it was.
TEST_F(WasapiLoopback, CaptureReopensOnTheDefaultWhenItsOutputIsLost) {
    struct Case {
        const char* what;
        std::optional<std::string> key;
        CaptureChange::Kind kind;
    };
    for (const Case& c : std::vector<Case>{
             {"Авто", std::nullopt, CaptureChange::Kind::device_switched},
             {"chosen by hand", "pawp_lb:{hs}", CaptureChange::Kind::chosen_device_lost},
         }) {
        SCOPED_TRACE(c.what);
        FakeWasapi world;
        world.endpoints = {endpoint(L"{spk}", L"Speakers", test::float_format(2, 48000)),
                           endpoint(L"{hs}", L"Headset", test::float_format(2, 48000))};
        world.default_endpoint = 1;
        world.endpoints[1].lost_at = 300ms;
        Followed seen;
        CaptureSettings settings;
        settings.target_key = c.key;
        LoopbackCapture capture(settings, seen.chunk_fn(), {}, backends_on(world));
        capture.set_change_callback(seen.change_fn());
        capture.set_follow_timing(reported_changes_only());
        EXPECT_EQ(capture.start().key, "pawp_lb:{hs}");
        ASSERT_TRUE(world.clock().run_until(200ms));
        {
            // The fields are changed directly, under the fake's own lock, because its threads read
            // them. set_default() and unplug() would also notify the client, and then the loss of
            // the stream would no longer be what drives the move.
            std::lock_guard lock(world.mutex);
            world.default_endpoint = 0;
            world.removed.push_back(L"{hs}");
        }
        // Lets the clock pass the loss at 300 ms. The stream on the headset ends there, so the
        // test waits for the reported change rather than for a reader to reach 1 s.
        world.clock().allow(1s);
        ASSERT_TRUE(seen.wait([&] { return !seen.changes.empty(); }));
        const CaptureChange change = seen.change_list().front();
        // The capture lands on the speakers in both cases, and the kind alone tells the listener
        // whether an automatic choice moved or the user's own choice was lost.
        EXPECT_EQ(change.kind, c.kind);
        EXPECT_EQ(change.old_label, HEADSET);
        EXPECT_EQ(change.new_label, SPEAKERS);
        EXPECT_EQ(capture.active_label(), SPEAKERS);
        EXPECT_EQ(world.log(0).starts, 1);
        // A loss that was recovered from is not a failure: failure() stays empty while the capture
        // runs on the new output.
        EXPECT_EQ(capture.failure(), std::nullopt);
        capture.stop();
        EXPECT_EQ(seen.change_list().size(), 1u);
    }
}

// Another output comes and goes, and the default moves for another role:
// the capture looks, and stays on its stream.
TEST_F(WasapiLoopback, CaptureStaysPutWhenOtherOutputsChange) {
    fake.endpoints = {endpoint(L"{spk}", L"Speakers", test::float_format(2, 48000)),
                      endpoint(L"{hs}", L"Headset", test::float_format(2, 48000))};
    fake.default_endpoint = 0;
    Followed seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(reported_changes_only());
    EXPECT_EQ(capture.start().key, "pawp_lb:{spk}");
    ASSERT_TRUE(fake.clock().run_until(200ms));

    fake.unplug(1);
    fake.notify([](IMMNotificationClient* c) {
        c->OnDefaultDeviceChanged(eRender, eCommunications, L"{spk}");
    });
    fake.plug_in(1);
    // Real time for a mistaken move to show itself, since nothing signals that the capture decided
    // to stay.
    Sleep(200);
    ASSERT_TRUE(fake.clock().run_until(1s));
    EXPECT_TRUE(seen.change_list().empty());
    EXPECT_EQ(capture.active_label(), SPEAKERS);
    // One start and no stop show that the stream was not even closed and reopened on the same
    // output, which would lose sound. They are checked before capture.stop(), which ends the
    // stream itself.
    EXPECT_EQ(fake.log(0).starts, 1);
    EXPECT_EQ(fake.log(0).stops, 0);
    EXPECT_EQ(fake.log(1).starts, 0);
    EXPECT_EQ(capture.failure(), std::nullopt);
    capture.stop();
}

}  // namespace
}  // namespace hintwell
