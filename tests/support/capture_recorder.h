// What a capture hands out, kept for a test: its utterances and its changes
// of device, with bounded waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_capture.h"

namespace hintwell::test {

struct CaptureRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> chunks;  // the WAV bytes of each utterance
    std::vector<CaptureChange> changes;

    ChunkCallback chunk_fn() {
        return [this](std::string wav, double) {
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(wav));
            cv.notify_all();
        };
    }
    CaptureChangeCallback change_fn() {
        return [this](const CaptureChange& change) {
            std::lock_guard lock(mutex);
            changes.push_back(change);
            cv.notify_all();
        };
    }
    // With the lock held: until `pred` holds or `limit` passes.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return pred(); });
    }
    bool wait_chunks(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait([&] { return chunks.size() >= n; }, limit);
    }
    bool wait_changes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait([&] { return changes.size() >= n; }, limit);
    }
    // The latest change of this kind, once there is one.
    std::optional<CaptureChange> wait_change(
        CaptureChange::Kind kind, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<CaptureChange> found;
        wait(
            [&] {
                for (const auto& c : changes) {
                    if (c.kind == kind)
                        found = c;
                }
                return found.has_value();
            },
            limit);
        return found;
    }
    std::size_t chunk_count() {
        std::lock_guard lock(mutex);
        return chunks.size();
    }
    std::size_t change_count() {
        std::lock_guard lock(mutex);
        return changes.size();
    }
    std::vector<CaptureChange> change_list() {
        std::lock_guard lock(mutex);
        return changes;
    }
};

}  // namespace hintwell::test
