/*
 * Gives loopback instances their fallback behaviour and turns stream status bits into log text. A
 * backend that does not override the lookups by id throws for every id, reports no default output
 * and ignores a watcher.
 */
#include "audio/capture_backend.h"

#include <stdexcept>

#include <sstream>

namespace hintwell {

LoopbackDeviceRecord LoopbackInstance::device_info_by_id(const std::string& id) {
    throw std::runtime_error("no loopback device " + id);
}

std::unique_ptr<InputStream> LoopbackInstance::open_int16_stream_by_id(const std::string& id, int,
                                                                       int, unsigned long,
                                                                       Int16Sink) {
    throw std::runtime_error("no loopback device " + id);
}

std::optional<LoopbackDeviceRecord> LoopbackInstance::default_output() {
    return std::nullopt;
}

// The function is discarded, so the caller gets no sign that changes will go unreported.
void LoopbackInstance::watch_outputs(std::function<void()>) {}

// Known bits come first, the remainder as one hex number: 0x5 gives "input underflow, flags 0x4",
// and 0 gives an empty string.
std::string describe_stream_status(unsigned long status) {
    std::string text;
    auto add = [&text](const char* what) {
        if (!text.empty())
            text += ", ";
        text += what;
    };
    if (status & STREAM_INPUT_UNDERFLOW)
        add("input underflow");
    if (status & STREAM_INPUT_OVERFLOW)
        add("input overflow");
    const unsigned long rest = status & ~(STREAM_INPUT_UNDERFLOW | STREAM_INPUT_OVERFLOW);
    if (rest != 0) {
        std::ostringstream hex;
        hex << "flags 0x" << std::hex << rest;
        add(hex.str().c_str());
    }
    return text;
}

}  // namespace hintwell
