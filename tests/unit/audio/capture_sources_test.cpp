/*
 * Checks how audio devices become a ranked list of capture targets and how one of them is picked.
 * Hand-made device records go through name classification, which sets the kind; kind, host API and
 * name then give the priority and label by which the list is built and sorted. Choosing the best
 * target and the fallbacks works on such finished lists. The last tests run the whole path from
 * fake backends, including their failures and the release of the audio instance.
 */
#include <gtest/gtest.h>

#include <map>

#include "audio/capture_sources.h"
#include "unit/audio/fake_backends.h"

namespace hintwell {
namespace {

using test::Fakes;
using test::loop_device;
using test::std_device;

// Host API indices as the test records use them; they have meaning only through hostapi() below.
constexpr int WASAPI = 0;
constexpr int MME = 1;

// Stands in for the host API lookup that ranking takes as an argument. A missing or unknown index
// gives an empty string, which ranking treats as having no host part.
std::string hostapi(std::optional<int> index) {
    if (!index)
        return {};
    if (*index == WASAPI)
        return "Windows WASAPI";
    if (*index == MME)
        return "MME";
    return {};
}

// Names with two keywords fix the order of the checks: loopback words first, then Voicemeeter,
// cable and microphone. The all-capitals Cyrillic name needs case folding that goes beyond ASCII.
// A name without a keyword, or an empty one, ends up as other.
TEST(ClassifyDeviceName, KeywordsInOrder) {
    const struct {
        const char* name;
        DeviceKind kind;
    } cases[] = {
        {"Stereo Mix (High Definition Audio)", DeviceKind::loopback_input},
        {"Стерео микшер (Realtek High Definition Audio)", DeviceKind::loopback_input},
        {"СТЕРЕО МИКШЕР", DeviceKind::loopback_input},
        {"What U Hear (Sound Blaster)", DeviceKind::loopback_input},
        {"Wave Out Mix", DeviceKind::loopback_input},
        {"Voicemeeter Loopback", DeviceKind::loopback_input},  // loopback keyword wins
        {"Voicemeeter Out B1", DeviceKind::other},
        {"VoiceMeeter Cable", DeviceKind::other},  // voicemeeter before cable
        {"CABLE Output (Virtual Cable)", DeviceKind::cable},
        {"VB-Audio Cable A", DeviceKind::cable},
        {"Cable Mic", DeviceKind::cable},  // cable before mic
        {"Microphone (USB Audio)", DeviceKind::mic},
        {"Microsoft Sound Mapper - Input", DeviceKind::mic},
        {"Микрофон (Realtek)", DeviceKind::mic},
        {"Line In (Realtek)", DeviceKind::other},
        {"", DeviceKind::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_device_name(c.name), c.kind) << c.name;
    }
}

// The two spellings of the middle dot in the expected strings are the same UTF-8 bytes, C2 B7. An
// empty host drops the dot along with the host, leaving no trailing separator.
TEST(FormatLabel, TagNameAndHostAfterMiddleDot) {
    EXPECT_EQ(_format_label("Stereo Mix (HD Audio)", DeviceKind::loopback_input, "Windows WASAPI"),
              "[STEREO MIX] Stereo Mix (HD Audio) \u00B7 Windows WASAPI");
    EXPECT_EQ(_format_label("Speakers", DeviceKind::wasapi_loopback, "PulseAudio monitor"),
              "[LOOPBACK] Speakers \xC2\xB7 PulseAudio monitor");
    EXPECT_EQ(_format_label("CABLE Output", DeviceKind::cable, ""), "[CABLE] CABLE Output");
    EXPECT_EQ(_format_label("Mic", DeviceKind::mic, "MME"), "[MIC] Mic \u00B7 MME");
    EXPECT_EQ(_format_label("Line", DeviceKind::other, ""), "[IN] Line");
}

// These are the values before ranking adjusts them for host and name. A microphone sits at the
// bottom, below even an unrecognised input.
TEST(Priority, BaseValuesAndNames) {
    EXPECT_EQ(_priority(DeviceKind::wasapi_loopback), 5);
    EXPECT_EQ(_priority(DeviceKind::loopback_input), 4);
    EXPECT_EQ(_priority(DeviceKind::cable), 3);
    EXPECT_EQ(_priority(DeviceKind::other), 1);
    EXPECT_EQ(_priority(DeviceKind::mic), 0);
    EXPECT_EQ(to_string(DeviceKind::loopback_input), "loopback_input");
    EXPECT_EQ(to_string(DeviceKind::wasapi_loopback), "wasapi_loopback");
}

// A WASAPI host adds one to the base value: Stereo Mix goes from 4 to 5, a cable from 3 to 4, a
// line input from 1 to 2. A microphone stays at 0 on either host. A Voicemeeter name gives -1
// whatever its kind, so even its loopback input, otherwise worth 5 here, ranks below a microphone.
TEST(RankInputs, KindPriorityAndLabelPerDevice) {
    const struct {
        const char* name;
        int host;
        DeviceKind kind;
        int priority;
        const char* label;
    } cases[] = {
        {"Stereo Mix (High Definition Audio)", WASAPI, DeviceKind::loopback_input, 5,
         "[STEREO MIX] Stereo Mix (High Definition Audio) \u00B7 Windows WASAPI"},
        {"Stereo Mix (High Definition Audio)", MME, DeviceKind::loopback_input, 4,
         "[STEREO MIX] Stereo Mix (High Definition Audio) \u00B7 MME"},
        {"CABLE Output (Virtual Cable)", WASAPI, DeviceKind::cable, 4,
         "[CABLE] CABLE Output (Virtual Cable) \u00B7 Windows WASAPI"},
        {"CABLE Output (Virtual Cable)", MME, DeviceKind::cable, 3,
         "[CABLE] CABLE Output (Virtual Cable) \u00B7 MME"},
        {"Microphone (USB Audio)", WASAPI, DeviceKind::mic, 0,
         "[MIC] Microphone (USB Audio) \u00B7 Windows WASAPI"},
        {"Microsoft Sound Mapper - Input", MME, DeviceKind::mic, 0,
         "[MIC] Microsoft Sound Mapper - Input \u00B7 MME"},
        {"Line In", WASAPI, DeviceKind::other, 2, "[IN] Line In \u00B7 Windows WASAPI"},
        {"Line In", MME, DeviceKind::other, 1, "[IN] Line In \u00B7 MME"},
        {"Line In", 7, DeviceKind::other, 1, "[IN] Line In"},  // unknown host: no host part
        {"Voicemeeter Out B1", WASAPI, DeviceKind::other, -1,
         "[IN] Voicemeeter Out B1 \u00B7 Windows WASAPI"},
        {"Voicemeeter Loopback", WASAPI, DeviceKind::loopback_input, -1,
         "[STEREO MIX] Voicemeeter Loopback \u00B7 Windows WASAPI"},
    };
    for (const auto& c : cases) {
        // Each device is ranked alone, so list[0] is that device and sorting plays no part. The
        // false argument leaves out the pass over WASAPI outputs.
        const auto list =
            rank_capture_targets({}, {std_device(3, c.name, c.host, 2)}, false, hostapi);
        ASSERT_EQ(list.size(), 1u) << c.name;
        const CaptureTarget& t = list[0];
        EXPECT_EQ(t.key, "in:3");
        EXPECT_EQ(t.mode, "input");
        EXPECT_EQ(t.index, 3);
        EXPECT_EQ(t.kind, c.kind) << c.name;
        EXPECT_EQ(t.priority, c.priority) << c.name << " host " << c.host;
        EXPECT_EQ(t.label, c.label);
        EXPECT_EQ(t.channels, 2);
        // Input targets carry neither a rate nor a default mark; both stay unset rather than zero
        // or false.
        EXPECT_FALSE(t.sample_rate.has_value());
        EXPECT_FALSE(t.is_default.has_value());
    }
}

// The first record has 0 input channels and 2 output channels, so it is no input target. A null
// name and an empty one are treated alike: both become "device-" plus the index.
TEST(RankInputs, SkipsOutputsAndNamesNamelessDevices) {
    const auto list =
        rank_capture_targets({},
                             {std_device(0, "Speakers", WASAPI, 0, 2),
                              std_device(1, std::nullopt, MME, 1), std_device(2, "", MME, 1)},
                             false, hostapi);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "device-1");
    EXPECT_EQ(list[1].name, "device-2");
}

// Devices by identity: PortAudio's indices move when a device comes or goes,
// so its inputs are keyed by host API and name, duplicates counted; a
// loopback output with an id is keyed by it.
TEST(DeviceKeys, InputsByHostAndNameAndOutputsById) {
    const std::vector<StdDeviceRecord> devices = {
        std_device(3, "Microphone (USB)", WASAPI, 1),
        std_device(4, "Microphone (USB)", MME, 1),
        std_device(5, "Microphone (USB)", WASAPI, 1),
        std_device(6, std::nullopt, 7, 1),
    };
    // Collecting into a map leaves the order of the list out of the comparison, so only the
    // pairing of key and index counts. The final true argument switches from index keys such as
    // "in:3" to keys by host and name.
    std::map<std::string, int> index_of;
    for (const auto& t : rank_capture_targets({}, devices, false, hostapi, true))
        index_of[t.key] = t.index.value();
    EXPECT_EQ(index_of, (std::map<std::string, int>{{"in:Windows WASAPI/Microphone (USB)", 3},
                                                    {"in:Windows WASAPI/Microphone (USB)#2", 5},
                                                    {"in:MME/Microphone (USB)", 4},
                                                    {"in:/device-6", 6}}));
    // The first device goes: the other two keep their keys, under new indices.
    std::vector<StdDeviceRecord> later = {std_device(0, "Microphone (USB)", MME, 1),
                                          std_device(1, "Microphone (USB)", WASAPI, 1)};
    // Duplicates are counted afresh in each listing. With a single WASAPI microphone left, its key
    // has no "#2", although its index is now 1.
    const auto after = rank_capture_targets({}, later, false, hostapi, true);
    EXPECT_EQ(after[0].key, "in:MME/Microphone (USB)");
    EXPECT_EQ(after[1].key, "in:Windows WASAPI/Microphone (USB)");
    EXPECT_EQ(after[1].index, 1);

    auto speakers = loop_device(4, "Speakers [Loopback]", 2, 48000.0);
    speakers.id = "{0.0.0.00000000}.{5f1c}";
    // The targets come back in the order of the records: Speakers stays ahead of Headphones,
    // although sorting by name would swap them. Sorting is left to rank_capture_targets.
    const auto pawp = make_pawp_targets({speakers, loop_device(5, "Headphones", 2, 48000.0)}, "",
                                        "WASAPI loopback", "WASAPI");
    EXPECT_EQ(pawp[0].key, "pawp_lb:{0.0.0.00000000}.{5f1c}");
    EXPECT_EQ(pawp[0].device_id, "{0.0.0.00000000}.{5f1c}");
    EXPECT_EQ(pawp[0].index, 4);
    EXPECT_EQ(pawp[0].label, "[LOOPBACK] Speakers [Loopback] \u00B7 WASAPI loopback");
    EXPECT_EQ(pawp[1].key, "pawp_lb:5") << "no id: the index";
    EXPECT_EQ(pawp[1].device_id, std::nullopt);
}

// Outputs become targets only when the flag is true. Of the four records, the MME one and the
// Voicemeeter one are then left out, and the nameless one is called "out-3". Both survivors have
// priority 5, so the name decides their order.
TEST(RankLoopback, WasapiOutputPassOnlyWhenOffered) {
    const std::vector<StdDeviceRecord> devices = {
        std_device(0, "Speakers (Realtek)", WASAPI, 0, 2),
        std_device(1, "Speakers (Realtek)", MME, 0, 2),  // not WASAPI: no loopback
        std_device(2, "Voicemeeter Input", WASAPI, 0, 8),
        std_device(3, std::nullopt, WASAPI, 0, 2),
    };
    EXPECT_TRUE(rank_capture_targets({}, devices, false, hostapi).empty());

    const auto list = rank_capture_targets({}, devices, true, hostapi);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].key, "wasapi_lb:3");  // "out-3" sorts before "speakers"
    EXPECT_EQ(list[0].name, "out-3");
    EXPECT_EQ(list[1].key, "wasapi_lb:0");
    EXPECT_EQ(list[1].mode, "wasapi_loopback");
    EXPECT_EQ(list[1].kind, DeviceKind::wasapi_loopback);
    EXPECT_EQ(list[1].channels, 2);
    EXPECT_EQ(list[1].priority, 5);
    EXPECT_EQ(list[1].hostapi, "Windows WASAPI");
    EXPECT_EQ(list[1].label,
              "[LOOPBACK] Speakers (Realtek) [WASAPI loopback] \u00B7 Windows WASAPI");
}

TEST(RankLoopback, ErrorInWasapiPassKeepsWhatItFound) {
    // Host 5 fails to resolve; in the input pass that only means "no host".
    auto flaky = [](std::optional<int> index) -> std::string {
        // Host 5 belongs to device 1, which has both inputs and outputs, so both passes run into
        // this error.
        if (index == 5)
            throw std::runtime_error("host api lookup failed");
        return hostapi(index);
    };
    const auto list =
        rank_capture_targets({},
                             {std_device(0, "A out", WASAPI, 0, 2), std_device(1, "B out", 5, 1, 2),
                              std_device(2, "C out", WASAPI, 0, 2)},
                             true, flaky);
    std::vector<std::string> keys;
    for (const auto& t : list)
        keys.push_back(t.key);
    // The output pass finds device 0, then stops at the error on device 1, so device 2 gets no
    // loopback target although its own host resolves. The input pass still runs and takes device 1
    // with an empty host, hence a label without a host part.
    EXPECT_EQ(keys, (std::vector<std::string>{"wasapi_lb:0", "in:1"}));
    EXPECT_EQ(list[1].label, "[IN] B out");
}

TEST(PawpTargets, RecordsDefaultMarkAndFallbackValues) {
    // The default output "Speakers" is found inside "Monitor of Speakers", which lifts that record
    // from 6 to 7. The Voicemeeter monitor is dropped, leaving three targets from four records.
    const auto list = make_pawp_targets({loop_device(4, "Monitor of Speakers", 2, 44100.7),
                                         loop_device(5, "Monitor of Headphones", 0, 0.0),
                                         loop_device(6, "Monitor of Voicemeeter Input", 2, 48000.0),
                                         loop_device(7, std::nullopt, std::nullopt, std::nullopt)},
                                        "Speakers", "PulseAudio monitor", "PulseAudio");
    ASSERT_EQ(list.size(), 3u);

    const CaptureTarget& spk = list[0];
    EXPECT_EQ(spk.key, "pawp_lb:4");
    EXPECT_EQ(spk.mode, "pawp_loopback");
    EXPECT_EQ(spk.index, 4);
    EXPECT_EQ(spk.kind, DeviceKind::wasapi_loopback);
    EXPECT_EQ(spk.channels, 2);
    // The rate is cut, not rounded: 44100.7 would round to 44101.
    EXPECT_EQ(spk.sample_rate, 44100);
    EXPECT_EQ(spk.is_default, true);
    EXPECT_EQ(spk.priority, 7);
    EXPECT_EQ(spk.hostapi, "PulseAudio");
    EXPECT_EQ(spk.label, "[LOOPBACK] Monitor of Speakers \u00B7 PulseAudio monitor");

    EXPECT_EQ(list[1].channels, 2);  // 0 channels counts as 2
    EXPECT_EQ(list[1].sample_rate, 48000);
    EXPECT_EQ(list[1].is_default, false);
    EXPECT_EQ(list[1].priority, 6);

    // A record with nothing but an index still yields a usable target, with a name made from the
    // index and the same 2 channels and 48000 Hz as for zero values.
    EXPECT_EQ(list[2].name, "loopback-7");
    EXPECT_EQ(list[2].channels, 2);
    EXPECT_EQ(list[2].sample_rate, 48000);
}

TEST(PawpTargets, DefaultTestIsCaseSensitiveAndNeedsAName) {
    const std::vector<LoopbackDeviceRecord> devices = {loop_device(0, "Monitor of Speakers")};
    EXPECT_EQ(make_pawp_targets(devices, "speakers", "L", "H")[0].priority, 6);
    // An empty string is contained in every name, so without a separate check an unknown default
    // output would mark all monitors as default.
    EXPECT_EQ(make_pawp_targets(devices, "", "L", "H")[0].is_default, false);
}

TEST(SortTargets, PriorityThenLowerCasedNameThenOrigin) {
    // The names are picked so that case matters: compared byte by byte, "Speakers" would come
    // before "headphones", since capitals sort first. Lower-cased, the order is reversed.
    auto pawp = make_pawp_targets(
        {loop_device(0, "Speakers (Realtek)"), loop_device(1, "headphones (USB)")}, "", "L", "H");
    // Loopback records that are already built go in as the first argument and are sorted together
    // with the targets made from the standard devices. Zeta Stereo Mix reaches 5 as a WASAPI
    // loopback input (4 + 1), level with the two outputs, so its name puts it last. The two "alpha
    // out" names are equal once lower-cased and keep their device order.
    const auto list = rank_capture_targets(
        pawp,
        {std_device(0, "Zeta Stereo Mix", WASAPI, 2), std_device(1, "alpha out", WASAPI, 0, 2),
         std_device(2, "Alpha Out", WASAPI, 0, 2)},
        true, hostapi);
    std::vector<std::string> keys;
    for (const auto& t : list)
        keys.push_back(t.key);
    // 6, 6, then three 5s: "alpha out" twice (device order), "zeta stereo mix".
    EXPECT_EQ(keys, (std::vector<std::string>{"pawp_lb:1", "pawp_lb:0", "wasapi_lb:1",
                                              "wasapi_lb:2", "in:0"}));
}

// Builds a target from the given fields only. Priority is left as constructed, the same for every
// record, so a choice among these records has to come from kind, mode, host, name and the default
// mark.
CaptureTarget rec(std::string key, std::string mode, DeviceKind kind, std::string name,
                  std::string host = "", std::optional<bool> is_default = std::nullopt) {
    CaptureTarget t;
    t.key = std::move(key);
    t.mode = std::move(mode);
    t.kind = kind;
    t.name = std::move(name);
    t.hostapi = std::move(host);
    t.is_default = is_default;
    return t;
}

// Each case checks one step of the search, with a winner that is not simply the first entry in
// cases 1 to 9. Case 4 shows a Stereo Mix on MME beating a WASAPI output listed before it. Case 8
// shows a Voicemeeter output loopback, passed over in case 5, being taken ahead of a microphone
// when no better loopback source is there. In cases 10 and 11 equal candidates are settled by list
// order.
TEST(ChooseBest, EachPassInOrder) {
    using K = DeviceKind;
    const auto pawp_def = rec("pawp_lb:1", "pawp_loopback", K::wasapi_loopback, "Spk", "", true);
    const auto pawp = rec("pawp_lb:2", "pawp_loopback", K::wasapi_loopback, "Hdp", "", false);
    const auto mix_wasapi = rec("in:1", "input", K::loopback_input, "Stereo Mix", "Windows WASAPI");
    const auto mix_mme = rec("in:2", "input", K::loopback_input, "Stereo Mix", "MME");
    const auto mix_vm =
        rec("in:3", "input", K::loopback_input, "Voicemeeter Loopback", "Windows WASAPI");
    const auto wlb =
        rec("wasapi_lb:4", "wasapi_loopback", K::wasapi_loopback, "Speakers", "Windows WASAPI");
    const auto wlb_vm = rec("wasapi_lb:5", "wasapi_loopback", K::wasapi_loopback,
                            "VoiceMeeter Input", "Windows WASAPI");
    const auto cable_wasapi = rec("in:6", "input", K::cable, "CABLE Output", "Windows WASAPI");
    const auto cable_mme = rec("in:7", "input", K::cable, "CABLE Output", "MME");
    const auto cable_vm = rec("in:8", "input", K::cable, "Voicemeeter cable", "MME");
    const auto mic = rec("in:9", "input", K::mic, "Microphone", "MME");
    const auto mic2 = rec("in:10", "input", K::mic, "Mic 2", "MME");
    const auto line = rec("in:11", "input", K::other, "Line In", "MME");
    const auto vm_other = rec("in:12", "input", K::other, "Voicemeeter Out B1", "MME");
    const auto vm_other2 = rec("in:13", "input", K::other, "Voicemeeter Out B2", "MME");

    const struct {
        int pass;
        std::vector<CaptureTarget> list;
        CaptureTarget expected;
    } cases[] = {
        {1, {mix_wasapi, pawp, pawp_def}, pawp_def},
        {2, {mix_wasapi, pawp}, pawp},
        {3, {mix_vm, mix_mme, mix_wasapi}, mix_wasapi},
        {4, {wlb, mix_vm, mix_mme}, mix_mme},
        {5, {cable_wasapi, wlb_vm, wlb}, wlb},
        {6, {mic, cable_mme, cable_wasapi}, cable_wasapi},
        {7, {mic, cable_vm, cable_mme}, cable_mme},
        {8, {mic, vm_other, wlb_vm}, wlb_vm},
        {9, {mic, vm_other, line}, line},
        {10, {vm_other, mic, mic2}, mic},
        {11, {vm_other, vm_other2}, vm_other},
    };
    for (const auto& c : cases) {
        const auto best = choose_best(c.list);
        ASSERT_TRUE(best.has_value()) << "pass " << c.pass;
        EXPECT_EQ(best->key, c.expected.key) << "pass " << c.pass;
    }
    // An empty list gives no target rather than an error, so callers must test the result before
    // using it.
    EXPECT_FALSE(choose_best({}).has_value());
}

// Virtual cables count as loopback-like together with the two loopback kinds. The next test relies
// on this split, since it leaves the microphone and the line input out of the fallbacks.
TEST(Fallbacks, LoopbackLikeKinds) {
    const struct {
        DeviceKind kind;
        bool loopback_like;
    } cases[] = {{DeviceKind::wasapi_loopback, true},
                 {DeviceKind::loopback_input, true},
                 {DeviceKind::cable, true},
                 {DeviceKind::mic, false},
                 {DeviceKind::other, false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_loopback_like(c.kind), c.loopback_like) << to_string(c.kind);
}

TEST(Fallbacks, LoopbackLikeOthersByPriorityWithoutVoicemeeter) {
    using K = DeviceKind;
    // Takes the target by value, so the priority is set on a copy that is then returned.
    auto with_priority = [](CaptureTarget t, int priority) {
        t.priority = priority;
        return t;
    };
    // The entries are deliberately not in priority order: Stereo Mix (4) stands after a cable (3),
    // so the result shows that the candidates are sorted. The last record has no priority set and
    // is expected at the end.
    const std::vector<CaptureTarget> listing = {
        with_priority(rec("pawp_lb:1", "pawp_loopback", K::wasapi_loopback, "Spk"), 7),
        with_priority(rec("in:1", "input", K::cable, "CABLE Output"), 3),
        with_priority(rec("in:2", "input", K::mic, "Microphone"), 0),
        with_priority(rec("in:3", "input", K::loopback_input, "Voicemeeter Loopback"), 4),
        with_priority(rec("in:4", "input", K::loopback_input, "Stereo Mix"), 4),
        with_priority(rec("in:5", "input", K::cable, "VB Cable"), 3),
        with_priority(rec("in:6", "input", K::other, "Line In"), 1),
        rec("in:7", "input", K::cable, "No priority"),
    };
    std::vector<std::string> keys;
    for (const auto& t : fallback_candidates(listing, "pawp_lb:1"))
        keys.push_back(t.key);
    // The failed one, the mic, the line input and Voicemeeter are left out;
    // equal priorities keep the listing's order.
    EXPECT_EQ(keys, (std::vector<std::string>{"in:4", "in:1", "in:5", "in:7"}));
    // When another target fails, the one left out above becomes a candidate again and leads with
    // priority 7. Only the key passed in is excluded.
    EXPECT_EQ(fallback_candidates(listing, "in:4").front().key, "pawp_lb:1");
    EXPECT_TRUE(fallback_candidates({}, "in:1").empty());
}

TEST(ListCaptureTargets, CombinesBackendsAndPicksTheDefaultMonitor) {
    Fakes f;
    f.loopback->script.devices = {loop_device(0, "Monitor of Headphones"),
                                  loop_device(1, "Monitor of Speakers")};
    f.loopback->script.default_output = "Speakers";
    f.standard->listing.devices = {std_device(0, "Microphone", MME, 1),
                                   std_device(1, "Stereo Mix", MME, 2)};
    f.standard->listing.hostapi_names = {{MME, "MME"}};
    // Takes the scripted fakes as the set of backends that the listing functions expect.
    const auto backends = f.backends();

    const auto list = list_capture_targets(*backends);
    std::vector<std::string> keys;
    for (const auto& t : list)
        keys.push_back(t.key);
    // "Speakers" matches the second monitor, which gets 7 and passes the other at 6. Stereo Mix on
    // MME follows with 4 and the microphone with 0.
    EXPECT_EQ(keys, (std::vector<std::string>{"pawp_lb:1", "pawp_lb:0", "in:1", "in:0"}));
    EXPECT_EQ(list[0].label, "[LOOPBACK] Monitor of Speakers \u00B7 FakeLoop");
    EXPECT_EQ(list[0].hostapi, "WASAPI loopback (FakeLoop)");
    EXPECT_EQ(list[2].label, "[STEREO MIX] Stereo Mix \u00B7 MME");
    EXPECT_EQ(find_best_capture_target(*backends)->key, "pawp_lb:1");
    EXPECT_EQ(f.audio->instances(), 0) << "the listing releases its own instance";
}

TEST(ListCaptureTargets, LoopbackBackendStates) {
    Fakes f;
    f.loopback->script.devices = {loop_device(0, "Monitor of Speakers")};
    f.loopback->script.default_output = "Speakers";
    f.standard->listing.devices = {std_device(0, "Stereo Mix", MME, 2)};
    const auto backends = f.backends();

    // The fakes are still changed after backends() was called, and the next listing sees it. The
    // switches add up as the test goes on: default_throws stays set when devices_throw is turned
    // on.
    f.loopback->is_available = false;  // no server: no records, no error
    EXPECT_EQ(list_capture_targets(*backends).size(), 1u);
    EXPECT_FALSE(wasapi_loopback_supported(*backends));

    f.loopback->is_available = true;
    // Failing to find the default output is tolerated: the monitor is still listed, only without
    // the extra point.
    f.loopback->script.default_throws = true;  // no default: priority 6 for all
    auto list = list_capture_targets(*backends);
    EXPECT_EQ(list[0].priority, 6);
    EXPECT_EQ(list[0].is_default, false);
    EXPECT_TRUE(wasapi_loopback_supported(*backends));

    // Failing to list the loopback devices is not tolerated. The error goes to the caller instead
    // of leaving a list with the standard inputs alone.
    f.loopback->script.devices_throw = true;
    EXPECT_THROW(list_capture_targets(*backends), std::runtime_error);
    EXPECT_THROW(find_best_capture_target(*backends), std::runtime_error);
    EXPECT_EQ(f.audio->instances(), 0) << "released before the error goes on";

    f.loopback->open_throws = true;
    EXPECT_THROW(list_capture_targets(*backends), std::runtime_error);
}

TEST(ListCaptureTargets, StandardQueryErrorGoesToCaller) {
    Fakes f;
    // With the loopback backend off, the error can come only from the standard device query.
    f.loopback->is_available = false;
    f.standard->query_error = "Error querying devices: Host error";
    const auto backends = f.backends();
    // Caught by hand rather than with EXPECT_THROW because the message itself must arrive
    // unchanged.
    try {
        list_capture_targets(*backends);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error querying devices: Host error");
    }
    // The support check answers false on the same query error that the listing passes on.
    EXPECT_FALSE(wasapi_loopback_supported(*backends));
    f.standard->query_error.clear();
    EXPECT_TRUE(list_capture_targets(*backends).empty());
    EXPECT_FALSE(find_best_capture_target(*backends).has_value());
    // Support can come from either side: the loopback backend is still unavailable here, and the
    // standard backend's own offer is enough.
    f.standard->listing.offers_wasapi_loopback = true;
    EXPECT_TRUE(wasapi_loopback_supported(*backends));
}

}  // namespace
}  // namespace hintwell
