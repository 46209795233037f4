// The session's view of one capture period: what it starts, stops, cuts and
// asks about. LoopbackCapture serves on the real path; tests give their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_capture.h"

namespace hintwell {

class CaptureHandle {
  public:
    virtual ~CaptureHandle() = default;
    // Opens the capture; returns the resolved source. Throws with a message
    // for the user.
    virtual CaptureTarget start() = 0;
    virtual void stop(bool flush) = 0;
    virtual void force_flush() = 0;
    // Why the capture ended by itself; absent while it runs.
    virtual std::optional<std::string> failure() const = 0;
    virtual std::string active_label() const = 0;
    // The device chosen by hand was gone at start; the automatic choice serves.
    virtual bool chosen_device_missing() const { return false; }
    // Before start(): where the capture reports what it did by itself while
    // listening (on its own thread). Captures that never change ignore it.
    virtual void set_change_callback(CaptureChangeCallback on_change) { (void)on_change; }
};

using CaptureFactory = std::function<std::unique_ptr<CaptureHandle>(
    CaptureSettings settings, ChunkCallback on_chunk, LevelCallback on_level)>;
using DeviceLister = std::function<std::vector<CaptureTarget>()>;

// A LoopbackCapture behind the handle.
class LoopbackCaptureHandle : public CaptureHandle {
  public:
    explicit LoopbackCaptureHandle(std::unique_ptr<LoopbackCapture> capture)
        : capture_(std::move(capture)) {}
    CaptureTarget start() override { return capture_->start(); }
    void stop(bool flush) override { capture_->stop(flush); }
    void force_flush() override { capture_->force_flush(); }
    std::optional<std::string> failure() const override { return capture_->failure(); }
    std::string active_label() const override { return capture_->active_label(); }
    bool chosen_device_missing() const override { return capture_->chosen_device_missing(); }
    void set_change_callback(CaptureChangeCallback on_change) override {
        capture_->set_change_callback(std::move(on_change));
    }

  private:
    std::unique_ptr<LoopbackCapture> capture_;
};

// The platform's capture sessions and listing.
CaptureFactory loopback_capture_factory();
DeviceLister system_device_lister();

}  // namespace hintwell
