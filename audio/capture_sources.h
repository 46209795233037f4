// Capture source discovery: the pure ranking over device records, and the
// listings over a given set of backends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/capture_backend.h"

namespace hintwell {

// Records of the loopback backend's pseudo-devices, in enumeration order.
std::vector<CaptureTarget> make_pawp_targets(const std::vector<LoopbackDeviceRecord>& devices,
                                             std::string_view default_output_name,
                                             std::string_view backend_name,
                                             std::string_view hostapi_text);

// Host API name by index; "" when unknown. May throw (an error ends the
// WASAPI-loopback pass; elsewhere it counts as "").
using HostapiNameFn = std::function<std::string(std::optional<int>)>;

// The full sorted listing from the loopback records and the standard devices.
// With `keys_by_name` an input's key is "in:{host}/{name}", with "#{n}" for
// the n-th device of the same host and name; otherwise "in:{index}".
std::vector<CaptureTarget> rank_capture_targets(std::vector<CaptureTarget> pawp_records,
                                                const std::vector<StdDeviceRecord>& std_devices,
                                                bool std_offers_wasapi_loopback,
                                                const HostapiNameFn& hostapi_name,
                                                bool keys_by_name = false);

// The automatic choice over a sorted listing; absent when it is empty.
std::optional<CaptureTarget> choose_best(const std::vector<CaptureTarget>& targets);

// Stable sort: priority high first, then lower-cased name.
void sort_capture_targets(std::vector<CaptureTarget>& targets);

// Whether a source of this kind captures what the other side of a call says:
// a loopback, a "Stereo Mix" style input or a virtual cable.
bool is_loopback_like(DeviceKind kind);

// What the automatic choice tries when its first source does not open: the
// loopback-like sources of a listing other than the failed one, never a
// Voicemeeter device, highest priority first (equal ones keep their order).
std::vector<CaptureTarget> fallback_candidates(std::vector<CaptureTarget> listing,
                                               std::string_view failed_key);

bool contains_voicemeeter(const std::optional<std::string>& name);

// A device's default rate truncated to whole Hz; absent when missing, zero or
// not a usable rate.
std::optional<int> truncate_rate(std::optional<double> rate);

// The listings over explicit backends (the public functions use the platform's).
std::vector<CaptureTarget> list_pawp_loopback_targets(const AudioBackends& backends);
std::vector<CaptureTarget> list_capture_targets(const AudioBackends& backends);
std::optional<CaptureTarget> find_best_capture_target(const AudioBackends& backends);
bool wasapi_loopback_supported(const AudioBackends& backends);

}  // namespace hintwell
