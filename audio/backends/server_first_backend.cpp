/*
 * Tries the sound server's backend first and repeats the call on the fallback only when the server
 * throws NoSoundServerError; other exceptions go straight to the caller. query() notes in
 * listed_by_ which backend made the listing, and later calls that name a device stay with that
 * backend. A new query() asks the server first again, so the owner can change from one listing to
 * the next.
 */
#include "audio/backends/server_first_backend.h"

#include "common/log.h"
#include "common/text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"audio_capture"};

}  // namespace

ServerFirstStandardBackend::ServerFirstStandardBackend(std::shared_ptr<StandardBackend> server,
                                                       std::shared_ptr<StandardBackend> fallback)
    : server_(std::move(server)), fallback_(std::move(fallback)) {}

std::string_view ServerFirstStandardBackend::display_name() const {
    return used_.load() == FALLBACK ? fallback_->display_name() : server_->display_name();
}

template <class Call>
auto ServerFirstStandardBackend::dispatch(bool device_of_listing, Call call) {
    const Used listed = listed_by_.load();
    if (device_of_listing && listed == FALLBACK) {
        used_ = FALLBACK;
        return call(*fallback_);
    }
    std::string no_server;
    try {
        auto result = call(*server_);
        used_ = SERVER;
        return result;
    } catch (const NoSoundServerError& e) {
        // Before the first listing (NONE) the index has no owner, so the call still goes on to the
        // fallback.
        if (device_of_listing && listed == SERVER)
            throw;  // that index means nothing to the fallback
        no_server = e.what();
    }
    // The exchange logs the switch from server to fallback once, not on every call.
    if (used_.exchange(FALLBACK) != FALLBACK) {
        logger.info(format_s("%s; input devices through %s",
                             {no_server, std::string(fallback_->display_name())}));
    }
    try {
        return call(*fallback_);
    } catch (const std::exception& e) {
        throw std::runtime_error(no_server + "; " + e.what());
    }
}

StdListing ServerFirstStandardBackend::query() {
    Used who = SERVER;
    StdListing listing = dispatch(false, [&who, this](StandardBackend& backend) {
        who = &backend == fallback_.get() ? FALLBACK : SERVER;
        return backend.query();
    });
    // Reached only when dispatch() returned: a query that throws leaves the earlier listing's
    // owner in place.
    listed_by_ = who;
    return listing;
}

std::optional<double> ServerFirstStandardBackend::default_sample_rate(int device) {
    return dispatch(true, [device](StandardBackend& b) { return b.default_sample_rate(device); });
}

std::unique_ptr<InputStream> ServerFirstStandardBackend::open_float_stream(
    const FloatStreamParams& params, FloatSink sink) {
    return dispatch(params.device.has_value(), [&params, &sink](StandardBackend& b) {
        // Passes a copy of sink, not a move: the call may run again on the fallback.
        return b.open_float_stream(params, sink);
    });
}

}  // namespace hintwell
