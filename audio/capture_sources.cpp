#include "audio/capture_sources.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "common/text.h"

namespace hintwell {
namespace {

constexpr std::array<std::string_view, 6> LOOPBACK_KEYWORDS = {
    "loopback", "stereo mix", "стерео микшер", "what u hear", "wave out mix", "mixed output"};
constexpr std::array<std::string_view, 6> CABLE_KEYWORDS = {
    "cable output", "cable input", "vb-cable", "vb cable", "cables", "cable"};
constexpr std::array<std::string_view, 3> MIC_KEYWORDS = {"mic", "микрофон", "microphone"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return contains(text, w); });
}

std::string_view kind_tag(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::wasapi_loopback:
            return "LOOPBACK";
        case DeviceKind::loopback_input:
            return "STEREO MIX";
        case DeviceKind::cable:
            return "CABLE";
        case DeviceKind::mic:
            return "MIC";
        case DeviceKind::other:
            break;
    }
    return "IN";
}

std::string lower_name(const std::optional<std::string>& name) {
    return name ? to_lower(*name) : std::string();
}

int positive_or(std::optional<int> value, int fallback) {
    return value && *value > 0 ? *value : fallback;
}

std::string host_or_empty(const HostapiNameFn& hostapi_name, std::optional<int> index) {
    try {
        return hostapi_name(index);
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string_view to_string(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::wasapi_loopback:
            return "wasapi_loopback";
        case DeviceKind::loopback_input:
            return "loopback_input";
        case DeviceKind::cable:
            return "cable";
        case DeviceKind::mic:
            return "mic";
        case DeviceKind::other:
            break;
    }
    return "other";
}

DeviceKind classify_device_name(std::string_view name) {
    const std::string n = to_lower(name);
    if (contains_any(n, LOOPBACK_KEYWORDS))
        return DeviceKind::loopback_input;
    if (contains(n, "voicemeeter"))
        return DeviceKind::other;
    if (contains_any(n, CABLE_KEYWORDS))
        return DeviceKind::cable;
    if (contains_any(n, MIC_KEYWORDS))
        return DeviceKind::mic;
    return DeviceKind::other;
}

std::string _format_label(std::string_view name, DeviceKind kind, std::string_view host) {
    std::string label = "[";
    label += kind_tag(kind);
    label += "] ";
    label += name;
    if (!host.empty()) {
        label += " \u00B7 ";
        label += host;
    }
    return label;
}

int _priority(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::wasapi_loopback:
            return 5;
        case DeviceKind::loopback_input:
            return 4;
        case DeviceKind::cable:
            return 3;
        case DeviceKind::mic:
            return 0;
        case DeviceKind::other:
            break;
    }
    return 1;
}

std::optional<int> truncate_rate(std::optional<double> rate) {
    if (!rate || !std::isfinite(*rate) || *rate < 1.0 || *rate >= 1e7)
        return std::nullopt;
    return static_cast<int>(*rate);
}

bool contains_voicemeeter(const std::optional<std::string>& name) {
    return contains(lower_name(name), "voicemeeter");
}

std::vector<CaptureTarget> make_pawp_targets(const std::vector<LoopbackDeviceRecord>& devices,
                                             std::string_view default_output_name,
                                             std::string_view backend_name,
                                             std::string_view hostapi_text) {
    std::vector<CaptureTarget> out;
    for (const auto& dev : devices) {
        std::string name =
            dev.name && !dev.name->empty() ? *dev.name : "loopback-" + std::to_string(dev.index);
        if (contains(to_lower(name), "voicemeeter"))
            continue;
        const int channels = std::max(1, positive_or(dev.max_input_channels, 2));
        const int rate = truncate_rate(dev.default_sample_rate).value_or(48000);
        const bool is_default = !default_output_name.empty() && contains(name, default_output_name);

        CaptureTarget t;
        t.key = "pawp_lb:" + (dev.id ? *dev.id : std::to_string(dev.index));
        t.mode = "pawp_loopback";
        t.index = dev.index;
        t.device_id = dev.id;
        t.kind = DeviceKind::wasapi_loopback;
        t.channels = channels;
        t.hostapi = std::string(hostapi_text);
        t.label = _format_label(name, DeviceKind::wasapi_loopback, backend_name);
        t.priority = is_default ? 7 : 6;
        t.sample_rate = rate;
        t.is_default = is_default;
        t.name = std::move(name);
        out.push_back(std::move(t));
    }
    return out;
}

void sort_capture_targets(std::vector<CaptureTarget>& targets) {
    // Lower-cased names are computed once; UTF-8 byte order is code-point order.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
        keys.emplace_back(lower_name(targets[i].name), i);
    std::vector<std::size_t> order(targets.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int pa = targets[a].priority.value_or(0);
        const int pb = targets[b].priority.value_or(0);
        if (pa != pb)
            return pa > pb;
        return keys[a].first < keys[b].first;
    });
    std::vector<CaptureTarget> sorted;
    sorted.reserve(targets.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(targets[i]));
    targets = std::move(sorted);
}

std::vector<CaptureTarget> rank_capture_targets(std::vector<CaptureTarget> pawp_records,
                                                const std::vector<StdDeviceRecord>& std_devices,
                                                bool std_offers_wasapi_loopback,
                                                const HostapiNameFn& hostapi_name,
                                                bool keys_by_name) {
    std::vector<CaptureTarget> out = std::move(pawp_records);
    std::map<std::string, int> seen;  // keys by name so far

    for (const auto& dev : std_devices) {
        const int max_in = dev.max_input_channels.value_or(0);
        if (max_in <= 0)
            continue;
        const std::string name =
            dev.name && !dev.name->empty() ? *dev.name : "device-" + std::to_string(dev.index);
        const DeviceKind kind = classify_device_name(name);
        const std::string host = host_or_empty(hostapi_name, dev.hostapi);
        int priority = _priority(kind);
        if (kind != DeviceKind::mic && contains(to_lower(host), "wasapi"))
            priority += 1;
        if (contains(to_lower(name), "voicemeeter"))
            priority = -1;

        CaptureTarget t;
        if (keys_by_name) {
            t.key = "in:" + host + "/" + name;
            if (const int n = ++seen[t.key]; n > 1)
                t.key += "#" + std::to_string(n);
        } else {
            t.key = "in:" + std::to_string(dev.index);
        }
        t.mode = "input";
        t.index = dev.index;
        t.name = name;
        t.kind = kind;
        t.channels = max_in;
        t.hostapi = host;
        t.label = _format_label(name, kind, host);
        t.priority = priority;
        out.push_back(std::move(t));
    }

    if (std_offers_wasapi_loopback) {
        try {
            for (const auto& dev : std_devices) {
                if (dev.max_output_channels.value_or(0) <= 0)
                    continue;
                const std::string host = hostapi_name(dev.hostapi);
                if (!contains(to_lower(host), "wasapi"))
                    continue;
                const std::string name =
                    dev.name && !dev.name->empty() ? *dev.name : "out-" + std::to_string(dev.index);
                if (contains(to_lower(name), "voicemeeter"))
                    continue;

                CaptureTarget t;
                t.key = "wasapi_lb:" + std::to_string(dev.index);
                t.mode = "wasapi_loopback";
                t.index = dev.index;
                t.name = name;
                t.kind = DeviceKind::wasapi_loopback;
                t.channels = 2;
                t.hostapi = host;
                t.label =
                    _format_label(name + " [WASAPI loopback]", DeviceKind::wasapi_loopback, host);
                t.priority = 5;
                out.push_back(std::move(t));
            }
        } catch (...) {
            // The loopback pass is optional; what it found so far stays.
        }
    }

    sort_capture_targets(out);
    return out;
}

bool is_loopback_like(DeviceKind kind) {
    return kind == DeviceKind::wasapi_loopback || kind == DeviceKind::loopback_input ||
           kind == DeviceKind::cable;
}

std::vector<CaptureTarget> fallback_candidates(std::vector<CaptureTarget> listing,
                                               std::string_view failed_key) {
    std::vector<CaptureTarget> candidates;
    for (auto& t : listing) {
        if (is_loopback_like(t.kind) && t.key != failed_key && !contains_voicemeeter(t.name))
            candidates.push_back(std::move(t));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CaptureTarget& a, const CaptureTarget& b) {
                         return a.priority.value_or(0) > b.priority.value_or(0);
                     });
    return candidates;
}

std::optional<CaptureTarget> choose_best(const std::vector<CaptureTarget>& targets) {
    if (targets.empty())
        return std::nullopt;
    auto host_has_wasapi = [](const CaptureTarget& t) {
        return contains(to_lower(t.hostapi.value_or("")), "wasapi");
    };
    auto no_vm = [](const CaptureTarget& t) { return !contains_voicemeeter(t.name); };
    auto is_pawp = [](const CaptureTarget& t) { return t.mode == "pawp_loopback"; };
    using Pass = std::function<bool(const CaptureTarget&)>;
    const Pass passes[] = {
        [&](const CaptureTarget& t) { return is_pawp(t) && t.is_default.value_or(false); },
        [&](const CaptureTarget& t) { return is_pawp(t); },
        [&](const CaptureTarget& t) {
            return t.kind == DeviceKind::loopback_input && no_vm(t) && host_has_wasapi(t);
        },
        [&](const CaptureTarget& t) { return t.kind == DeviceKind::loopback_input && no_vm(t); },
        [&](const CaptureTarget& t) {
            return t.kind == DeviceKind::wasapi_loopback && !is_pawp(t) && no_vm(t);
        },
        [&](const CaptureTarget& t) {
            return t.kind == DeviceKind::cable && no_vm(t) && host_has_wasapi(t);
        },
        [&](const CaptureTarget& t) { return t.kind == DeviceKind::cable && no_vm(t); },
        [&](const CaptureTarget& t) { return is_loopback_like(t.kind); },
        [&](const CaptureTarget& t) { return no_vm(t) && t.kind != DeviceKind::mic; },
        [&](const CaptureTarget& t) { return no_vm(t); },
    };
    for (const auto& pass : passes) {
        for (const auto& t : targets) {
            if (pass(t))
                return t;
        }
    }
    return targets.front();
}

std::vector<CaptureTarget> list_pawp_loopback_targets(const AudioBackends& backends) {
    if (!backends.loopback || !backends.loopback->available())
        return {};
    auto instance = backends.loopback->open_instance();
    std::string default_name;
    try {
        default_name = instance->default_output_name();
    } catch (...) {
        default_name.clear();
    }
    std::vector<LoopbackDeviceRecord> devices;
    try {
        devices = instance->devices();
    } catch (...) {
        instance->release();  // the listing's own failure is the one to report
        throw;
    }
    instance->release();  // a failure to let go of a listing changes nothing listed
    return make_pawp_targets(devices, default_name, backends.loopback->display_name(),
                             backends.loopback->hostapi_text());
}

std::vector<CaptureTarget> list_capture_targets(const AudioBackends& backends) {
    auto pawp = list_pawp_loopback_targets(backends);
    StdListing listing;
    if (backends.standard)
        listing = backends.standard->query();
    const auto& names = listing.hostapi_names;
    HostapiNameFn hostapi_name = [&names](std::optional<int> index) -> std::string {
        if (!index)
            return {};
        auto it = names.find(*index);
        return it == names.end() ? std::string() : it->second;
    };
    return rank_capture_targets(std::move(pawp), listing.devices, listing.offers_wasapi_loopback,
                                hostapi_name, listing.keys_by_name);
}

std::optional<CaptureTarget> find_best_capture_target(const AudioBackends& backends) {
    return choose_best(list_capture_targets(backends));
}

bool wasapi_loopback_supported(const AudioBackends& backends) {
    try {
        if (backends.loopback && backends.loopback->available())
            return true;
        return backends.standard && backends.standard->query().offers_wasapi_loopback;
    } catch (...) {
        return false;
    }
}

// Public entry points on the platform's backends.

std::vector<CaptureTarget> list_capture_targets() {
    return list_capture_targets(*platform_audio_backends());
}

std::optional<CaptureTarget> find_best_capture_target() {
    return find_best_capture_target(*platform_audio_backends());
}

bool wasapi_loopback_supported() {
    try {
        return wasapi_loopback_supported(*platform_audio_backends());
    } catch (...) {
        return false;
    }
}

std::vector<CaptureTarget> list_input_devices() {
    std::vector<CaptureTarget> out;
    for (auto& t : list_capture_targets()) {
        if (t.mode != "input")
            continue;
        CaptureTarget r;
        r.index = t.index;
        r.name = std::move(t.name);
        r.channels = t.channels;
        r.hostapi = std::move(t.hostapi);
        r.kind = t.kind;
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<int> find_loopback_device_index() {
    for (const auto& t : list_capture_targets()) {
        if (t.mode == "input" &&
            (t.kind == DeviceKind::loopback_input || t.kind == DeviceKind::cable)) {
            return t.index;
        }
    }
    return std::nullopt;
}

}  // namespace hintwell
