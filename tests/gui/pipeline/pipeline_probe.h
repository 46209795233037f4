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

class PipelineProbe : public OverlayProbe {
  public:
    using OverlayProbe::OverlayProbe;
    // Each level of a test window waits for the workers before its
    // destructor changes what their virtual calls reach.
    ~PipelineProbe() override { _wait_for_workers(); }

    // ---- the clock, in seconds ----
    std::atomic<double> clock{1000.0};
    ListeningTime _now() const override { return at(clock.load()); }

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
    Fakes fakes;
    std::optional<CaptureSettings> capture_settings;
    std::unique_ptr<LoopbackCapture> _make_capture(CaptureSettings settings, ChunkCallback on_chunk,
                                                   LevelCallback on_level) override {
        capture_settings = settings;
        return std::make_unique<LoopbackCapture>(std::move(settings), std::move(on_chunk),
                                                 std::move(on_level), fakes.backends());
    }

    // ---- the save dialog: answers `save_path`, records what it suggested ----
    QString save_path;
    QStringList suggested_paths;
    QString _ask_save_path(const QString& suggested) override {
        suggested_paths << suggested;
        return save_path;
    }

    // ---- the device listing: scripted, run on the window's worker ----
    std::function<std::vector<CaptureTarget>()> listing = [] {
        return std::vector<CaptureTarget>{};
    };
    std::vector<CaptureTarget> _list_capture_targets() override { return listing(); }

    using OverlayWindow::_audio_pending;
    using OverlayWindow::_capture;
    using OverlayWindow::_capture_label;
    using OverlayWindow::_clear_dialog;
    using OverlayWindow::_conversation;
    using OverlayWindow::_devices_listed;
    using OverlayWindow::_enter_hotkey_pause;
    using OverlayWindow::_exit_hotkey_pause;
    using OverlayWindow::_fill_devices;
    using OverlayWindow::_flush_pending_after_unmute;
    using OverlayWindow::_focus_keys;
    using OverlayWindow::_force_send_held;
    using OverlayWindow::_hint_draft;
    using OverlayWindow::_hint_history;
    using OverlayWindow::_hint_queue;
    using OverlayWindow::_hotkey_timer;
    using OverlayWindow::_mute;
    using OverlayWindow::_on_audio_chunk;
    using OverlayWindow::_on_hints_begin;
    using OverlayWindow::_on_hints_clear;
    using OverlayWindow::_on_hints_commit;
    using OverlayWindow::_on_hints_draft;
    using OverlayWindow::_on_status;
    using OverlayWindow::_pause_status_before;
    using OverlayWindow::_poll_hotkey;
    using OverlayWindow::_portal_mute_held;
    using OverlayWindow::_queue_transcript;
    using OverlayWindow::_repeat_filter;
    using OverlayWindow::_run_stream;
    using OverlayWindow::_save_conversation;
    using OverlayWindow::_service;
    using OverlayWindow::_stt_slots;
    using OverlayWindow::_targets;
    using OverlayWindow::_toggle_listen;
    using OverlayWindow::bearer_token;
    using OverlayWindow::clear_btn;
    using OverlayWindow::keyPressEvent;
    using OverlayWindow::keyReleaseEvent;
    using OverlayWindow::listen_btn;
    using OverlayWindow::refresh_dev_btn;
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
