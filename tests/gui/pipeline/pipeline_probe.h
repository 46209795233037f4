// The window with a hand-set clock, hand-held keys and fake audio devices,
// talking to an in-process stand-in of the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "gui/window/window_probe.h"
#include "platform/key_state.h"
#include "unit/audio/fake_backends.h"
#include "unit/listening/listening_time.h"

namespace hintwell::test {

// What the pipeline window's session is made with, kept by the test: a base
// of the probe, so it outlives the window and every worker of its session.
struct PipelineParts : TestClock {
    std::shared_ptr<Fakes> fake_devices = std::make_shared<Fakes>();
    std::shared_ptr<std::optional<CaptureSettings>> settings_seen =
        std::make_shared<std::optional<CaptureSettings>>();
    std::shared_ptr<std::function<std::vector<CaptureTarget>()>> lister =
        std::make_shared<std::function<std::vector<CaptureTarget>()>>(
            [] { return std::vector<CaptureTarget>{}; });

    ListeningParts parts() const {
        ListeningParts parts = clock_parts();
        // Real capture sessions on the fake devices.
        parts.capture_factory = [fakes = fake_devices, seen = settings_seen](
                                    CaptureSettings settings, ChunkCallback on_chunk,
                                    LevelCallback on_level) -> std::unique_ptr<CaptureHandle> {
            *seen = settings;
            return std::make_unique<LoopbackCaptureHandle>(std::make_unique<LoopbackCapture>(
                std::move(settings), std::move(on_chunk), std::move(on_level), fakes->backends()));
        };
        // Scripted; run on the session's worker.
        parts.list_devices = [lister = lister] { return (*lister)(); };
        return parts;
    }
};

class PipelineProbe : private PipelineParts, public OverlayProbe {
  public:
    PipelineProbe(const std::string& api_base, const std::string& token,
                  std::optional<std::int64_t> chat_id)
        : OverlayProbe(api_base, token, chat_id, parts()) {}

    // ---- the clock, in seconds ----
    std::atomic<double>& clock = *seconds;

    // ---- the keys ----
    std::atomic<bool> ctrl{false};
    std::atomic<bool> space{false};
    std::atomic<bool> enter{false};
    bool _key_held(KeyName key) const override {
        switch (key) {
            case KeyName::control:
                return ctrl;
            case KeyName::space:
                return space;
            case KeyName::enter:
                return enter;
        }
        return false;
    }

    // Whether the key state can be read (else the hotkeys fall back to the focus).
    std::atomic<bool> key_state{true};
    bool _key_state_available() const override { return key_state; }

    // ---- the capture: real sessions on fake devices ----
    Fakes& fakes = *fake_devices;
    std::optional<CaptureSettings>& capture_settings = *settings_seen;

    // ---- the save dialog: answers `save_path`, records what it suggested ----
    QString save_path;
    QStringList suggested_paths;
    QString _ask_save_path(const QString& suggested) override {
        suggested_paths << suggested;
        return save_path;
    }

    // ---- the device listing: scripted ----
    std::function<std::vector<CaptureTarget>()>& listing = *lister;

    // ---- what the session holds ----
    bool listening() { return session().listening(); }
    std::string capture_label() { return session().capture_label(); }

    using OverlayWindow::_save_conversation;
    using OverlayWindow::keyPressEvent;
    using OverlayWindow::keyReleaseEvent;
};

// Lets a stand-in handler wait until the test says go (bounded, so a failing
// test never hangs the server's shutdown).
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        const bool opened = cv_.wait_for(lock, limit, [&] { return open_; });
        --waiting_;
        return opened;
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace hintwell::test
