// Listening and the hint pipeline: device list, capture, transcription,
// hint stream and the hints panel.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include <QComboBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVariant>

#include "audio/capture_sources.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "listening/capture_defaults.h"
#include "listening/level_meter.h"
#include "render/hintwell_format.h"
#include "ui/latest_text.h"
#include "ui/overlay.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

constexpr std::size_t LOG_TRANSCRIPT_CHARS = 160;
constexpr const char* WARN_DEVICE = "__warn__";
constexpr const char* SIGN_IN_FIRST = "Сначала войдите кодом из бота (/web)";
constexpr const char* HINTS_SEPARATOR =
    "<hr style=\"border:0;border-top:1px solid rgba(255,255,255,0.14);margin:12px 0;\">";

// Runs its action when the last copy goes away unless it was run before. A
// worker's body holds one, so a thread that never starts still gives back
// what was reserved for it (an in-flight slot, the busy flag).
class Release {
  public:
    explicit Release(std::function<void()> action) : action_(std::move(action)) {}
    ~Release() { run(); }
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    void run() {
        if (auto action = std::exchange(action_, nullptr))
            action();
    }
    void disarm() { action_ = nullptr; }

  private:
    std::function<void()> action_;
};

}  // namespace

std::unique_ptr<LoopbackCapture> OverlayWindow::_make_capture(CaptureSettings settings,
                                                              ChunkCallback on_chunk,
                                                              LevelCallback on_level) {
    return std::make_unique<LoopbackCapture>(std::move(settings), std::move(on_chunk),
                                             std::move(on_level));
}

std::vector<CaptureTarget> OverlayWindow::_list_capture_targets() {
    return list_capture_targets();
}

ListeningTime OverlayWindow::_now() const {
    return ListeningClock::now();
}

// What a listing on a worker found, for the GUI thread.
struct OverlayWindow::DeviceListing {
    std::vector<CaptureTarget> targets;
    std::optional<std::string> error;
};

// What a capture start on a worker ended with, for the GUI thread.
struct OverlayWindow::CaptureStart {
    std::unique_ptr<LoopbackCapture> capture;  // absent when it failed
    CaptureTarget resolved;
    std::string active_label;
    std::string error;
    QString chosen_label;  // the device list's entry when a device was chosen
    bool chosen_missing = false;
};

void OverlayWindow::_set_audio_pending(bool pending) {
    _audio_pending = pending;
    listen_btn->setEnabled(!pending);
    refresh_dev_btn->setEnabled(!pending);
}

void OverlayWindow::_start_audio_worker(const char* name, std::function<void()> body) {
    _audio_jobs.fetch_add(1);
    auto done = std::make_shared<Release>([this] { _audio_jobs.fetch_sub(1); });
    _start_worker(name, [done, body = std::move(body)] {
        body();
        done->run();
    });
}

bool OverlayWindow::_audio_work_running() const {
    return _audio_jobs.load() > 0;
}

void OverlayWindow::_fill_devices() {
    _devices_listed = true;
    // The sound server may take its time or never answer: the listing runs
    // off this thread, one audio task at a time.
    if (_audio_pending)
        return;
    _set_audio_pending(true);
    _start_audio_worker("list-devices", [this] {
        auto listing = std::make_shared<DeviceListing>();
        try {
            listing->targets = _list_capture_targets();
        } catch (...) {
            listing->error = error_text(std::current_exception());
        }
        QMetaObject::invokeMethod(
            this, [this, listing] { _apply_devices(*listing); }, Qt::QueuedConnection);
    });
}

void OverlayWindow::_apply_devices(const DeviceListing& listing) {
    _set_audio_pending(false);
    const QVariant previous = device_combo->currentData();
    device_combo->clear();
    device_combo->addItem(QString::fromUtf8(AUTO_DEVICE_TEXT));
    if (listing.error) {
        device_combo->addItem(QStringLiteral("(нет устройств: %1)").arg(qs(*listing.error)));
        _report_capture_failure(*listing.error);
    } else {
        const bool can_capture_far_side =
            std::any_of(listing.targets.begin(), listing.targets.end(),
                        [](const CaptureTarget& target) { return is_loopback_like(target.kind); });
        if (!can_capture_far_side) {
            device_combo->addItem(QStringLiteral("⚠ Нет захвата — нужен %1 / Stereo Mix / VB-Cable")
                                      .arg(qs(loopback_backend_name())),
                                  QStringLiteral("__warn__"));
        }
        for (const auto& target : listing.targets) {
            device_combo->addItem(qs(target.label), qs(target.key));
        }
    }
    if (previous.isValid()) {
        const int index = device_combo->findData(previous);
        if (index >= 0)
            device_combo->setCurrentIndex(index);
    }
}

void OverlayWindow::_toggle_listen() {
    // A listing, start or stop under way answers this press when it is done.
    if (_audio_pending)
        return;
    bool listening = false;
    {
        std::lock_guard lock(_state_lock);
        listening = _capture != nullptr;
    }
    if (listening) {
        _stop_listening();
    } else {
        _start_listening();
    }
}

void OverlayWindow::_check_capture() {
    LoopbackCapture* capture = nullptr;
    {
        std::lock_guard lock(_state_lock);
        capture = _capture.get();
    }
    if (!capture) {
        _capture_watch->stop();
        return;
    }
    // Only this thread replaces _capture, so the object outlives the call.
    if (const auto failure = capture->failure()) {
        logger.error(format_s("capture ended: %s", {*failure}));
        _stop_listening(*failure);
    }
}

void OverlayWindow::_stop_listening(const std::string& failure) {
    _capture_watch->stop();
    // The mute ends first, while the capture's label is still there to restore.
    _stop_hotkey_watch();
    auto capture = std::make_shared<std::unique_ptr<LoopbackCapture>>();
    {
        std::lock_guard lock(_state_lock);
        *capture = std::move(_capture);
        _capture_label.clear();
    }
    listen_btn->setText(QStringLiteral("Слушать"));
    if (!*capture)
        return;
    // Closing the streams talks to the sound server: off this thread. The
    // utterance in progress is still handed out and transcribed.
    _set_audio_pending(true);
    _start_audio_worker("capture-stop", [this, capture, failure] {
        try {
            (*capture)->stop(true);
        } catch (...) {
            logger.exception("capture stop failed");
        }
        capture->reset();
        QMetaObject::invokeMethod(
            this,
            [this, failure] {
                _set_audio_pending(false);
                if (failure.empty())
                    emit _bridge->set_status(QStringLiteral("Захват остановлен"));
                else
                    _report_capture_failure(failure);
                // Behind the collector's last level reports, so the meter ends at zero.
                emit _bridge->set_level(0.0);
            },
            Qt::QueuedConnection);
    });
}

void OverlayWindow::_release_capture(bool flush, const char* failure_line) {
    LoopbackCapture* capture = nullptr;
    {
        std::lock_guard lock(_state_lock);
        capture = _capture.get();
    }
    if (capture) {
        // Only the GUI thread replaces _capture, so the object outlives the call.
        try {
            capture->stop(flush);
        } catch (...) {
            logger.exception(failure_line);
        }
    }
    std::unique_ptr<LoopbackCapture> released;
    {
        std::lock_guard lock(_state_lock);
        released = std::move(_capture);
        _capture_label.clear();
    }
}

void OverlayWindow::_start_listening() {
    if (_current_token().empty() || _current_base().empty()) {
        emit _bridge->set_status(QString::fromUtf8(SIGN_IN_FIRST));
        emit _bridge->append_log(QStringLiteral(
            "STT идёт через API бота — нужен вход (кредиты списываются с аккаунта)"));
        return;
    }
    const QVariant selected = device_combo->currentData();
    if (selected.isValid() && selected.toString() == QLatin1String(WARN_DEVICE)) {
        emit _bridge->set_status(QStringLiteral("Выберите реальное устройство или Авто"));
        return;
    }

    std::optional<std::string> target_key;
    if (selected.isValid())
        target_key = selected.toString().toStdString();
    auto start = std::make_shared<CaptureStart>();
    if (selected.isValid())
        start->chosen_label = device_combo->currentText();
    try {
        start->capture = _make_capture(
            listening_capture_settings(std::move(target_key)),
            [this](std::string wav_bytes, double rms) {
                _on_audio_chunk(std::move(wav_bytes), rms);
            },
            [this, meter = std::make_shared<MeterChanges>()](double rms) {
                if (meter->changed(rms))
                    emit _bridge->set_level(rms);
            });
    } catch (...) {
        _report_capture_failure(error_text(std::current_exception()));
        return;
    }

    // Opening the streams talks to the sound server: off this thread, and
    // the button waits, so a second press starts nothing more.
    _set_audio_pending(true);
    _start_audio_worker("capture-start", [this, start] {
        try {
            start->resolved = start->capture->start();
            start->active_label = start->capture->active_label();
            start->chosen_missing = start->capture->chosen_device_missing();
        } catch (...) {
            start->error = error_text(std::current_exception());
            start->capture.reset();
        }
        QMetaObject::invokeMethod(
            this, [this, start] { _apply_capture_start(*start); }, Qt::QueuedConnection);
    });
}

void OverlayWindow::_apply_capture_start(CaptureStart& start) {
    _set_audio_pending(false);
    if (!start.capture) {
        _report_capture_failure(start.error);
        return;
    }
    if (_current_token().empty()) {
        // Signed out while it started: the capture goes as the sign-out would
        // have stopped it, its last utterance included.
        auto capture = std::make_shared<std::unique_ptr<LoopbackCapture>>(std::move(start.capture));
        _start_audio_worker("capture-stop", [capture] {
            try {
                (*capture)->stop(true);
            } catch (...) {
                logger.exception("capture stop failed");
            }
            capture->reset();
        });
        return;
    }
    {
        std::lock_guard lock(_state_lock);
        _capture = std::move(start.capture);
        _capture_label = start.active_label;
    }
    std::string label = start.resolved.label;
    if (label.empty())
        label = start.active_label;
    if (label.empty())
        label = "?";

    listen_btn->setText(QStringLiteral("Стоп"));
    emit _bridge->set_status(QStringLiteral("Слушаю · %1").arg(qs(label)));
    if (start.chosen_missing) {
        emit _bridge->append_log(
            QStringLiteral("Выбранное устройство больше не найдено: %1 — выбрано автоматически")
                .arg(start.chosen_label));
    }
    emit _bridge->append_log(QStringLiteral("Устройство: %1").arg(qs(label)));
    emit _bridge->append_log(QStringLiteral(
        "VAD: фраза → пауза ~0.7с или max 14с → Whisper → ИИ (хвост при Стоп тоже уходит)"));
    emit _bridge->append_log(
        QStringLiteral("STT: через API бота (Whisper + списание кредитов, наценка как у моделей)"));
    emit _bridge->append_log(QStringLiteral(
        "Хоткей: Ctrl+Space — мут Hintwell; Ctrl+Enter — сразу отправить фразу в ИИ"));
    _start_hotkey_watch();
    _capture_watch->start();
    if (start.resolved.kind == DeviceKind::mic) {
        emit _bridge->append_log(QStringLiteral(
            "Внимание: выбран микрофон — собеседника из звонка может не быть. Выберите LOOPBACK "
            "наушников (общий захват того, что играет)."));
    }
}

void OverlayWindow::_report_capture_failure(const std::string& message) {
    emit _bridge->set_status(QStringLiteral("Захват: %1").arg(qs(message)));
    emit _bridge->append_log(qs(message));
}

// Collector thread, inside the capture's emit lock: one short hold of the
// state lock and a thread start, never a wait for the GUI thread.
void OverlayWindow::_on_audio_chunk(std::string wav_bytes, double rms) {
    SttAdmission admission = SttAdmission::muted;
    {
        std::lock_guard lock(_state_lock);
        admission = _stt_slots.admit(_mute.muted());
    }
    if (admission == SttAdmission::full)
        emit _bridge->append_log(QStringLiteral("STT очередь полна — кусок пропущен"));
    if (admission != SttAdmission::admitted)
        return;

    auto slot = std::make_shared<Release>([this] {
        std::lock_guard lock(_state_lock);
        _stt_slots.release();
    });
    _start_worker("stt-utterance", [this, slot, wav = std::move(wav_bytes), rms] {
        const std::string text = _transcribe(wav, rms);
        slot->run();
        _take_transcript(text);
    });
}

std::string OverlayWindow::_transcribe(const std::string& wav, double rms) {
    if (_is_hotkey_paused())
        return {};
    emit _bridge->set_status(QStringLiteral("STT… (rms=%1)").arg(rms, 0, 'f', 3));
    try {
        const auto answer = read_transcription(_service.transcribe_hintwell(wav, "ru"));
        if (answer.charged_credits) {
            std::string line =
                "STT списано: " + decimal_text(*answer.charged_credits, 4) + " кред.";
            if (answer.duration_seconds)
                line += " · " + decimal_text(*answer.duration_seconds, 2) + "с";
            emit _bridge->append_log(qs(line));
        }
        return trim(answer.text);
    } catch (const std::exception& error) {
        if (const HintwellApiError* refusal = service_refusal(error)) {
            emit _bridge->append_log(
                QStringLiteral("STT: %1").arg(QString::fromUtf8(refusal->what())));
            if (refusal->code == 402)
                emit _bridge->set_status(QStringLiteral("Недостаточно токенов для STT"));
        } else {
            emit _bridge->append_log(
                QStringLiteral("STT err: %1").arg(QString::fromUtf8(error.what())));
        }
    }
    return {};
}

void OverlayWindow::_take_transcript(const std::string& text) {
    if (text.empty())
        return;
    {
        const ListeningTime now = _now();
        std::lock_guard lock(_state_lock);
        if (!_repeat_filter.pass(text, now))
            return;
    }
    emit _bridge->set_transcript(qs(text));
    const QString shown = qs(utf8_cut(text, LOG_TRANSCRIPT_CHARS));

    bool muted = false;
    bool auto_ask = false;
    {
        std::lock_guard lock(_state_lock);
        muted = _mute.muted();
        auto_ask = _auto_ask_enabled;
    }
    if (muted) {
        if (auto_ask) {
            _queue_transcript(text);
            emit _bridge->append_log(QStringLiteral("STT (мут→очередь): %1").arg(shown));
            // The mute may have ended since the test above, after its flush ran.
            if (!_is_hotkey_paused())
                _flush_pending_after_unmute();
        }
        return;
    }
    emit _bridge->append_log(QStringLiteral("STT: %1").arg(shown));

    std::optional<std::string> label;
    {
        std::lock_guard lock(_state_lock);
        if (_capture)
            label = _capture_label;
        auto_ask = _auto_ask_enabled;
    }
    if (label)
        emit _bridge->set_status(QStringLiteral("Слушаю · %1").arg(qs(*label)));
    if (auto_ask)
        _run_stream(text);
}

void OverlayWindow::_run_stream(const std::string& transcript_arg) {
    const std::string transcript = trim(transcript_arg);
    if (transcript.empty())
        return;
    const std::string token = _current_token();
    const std::string base = _current_base();

    StreamRequest request = StreamRequest::refused;
    {
        std::lock_guard lock(_state_lock);
        request = _hint_queue.request(transcript, !token.empty() && !base.empty());
    }
    if (request == StreamRequest::queued) {
        emit _bridge->set_status(QStringLiteral("В очереди…"));
        emit _bridge->append_log(QStringLiteral("Запрос отложен до конца текущего стрима"));
        return;
    }
    if (request == StreamRequest::refused) {
        emit _bridge->set_status(QString::fromUtf8(SIGN_IN_FIRST));
        return;
    }

    emit _bridge->set_status(QStringLiteral("Стрим…"));
    emit _bridge->hints_begin();
    emit _bridge->exchange_begin(qs(transcript));

    // Ends the stream: commit, then free the queue and take its follow-up in
    // one hold. Also runs if the worker never starts.
    auto finish = std::make_shared<std::function<void(const std::string&)>>(
        [this](const std::string& final_text) {
            emit _bridge->hints_commit(qs(final_text));
            std::optional<std::string> follow_up;
            {
                std::lock_guard lock(_state_lock);
                follow_up = _hint_queue.finish(_auto_ask_enabled, _mute.muted());
            }
            if (follow_up)
                _run_stream(*follow_up);
        });
    auto unstarted = std::make_shared<Release>([finish] { (*finish)(std::string()); });

    auto draft = std::make_shared<LatestText>();
    _start_worker("hintwell-stream", [this, unstarted, finish, transcript, draft] {
        unstarted->disarm();
        (*finish)(_stream_hint(transcript, draft));
    });
}

std::string OverlayWindow::_stream_hint(const std::string& transcript,
                                        const std::shared_ptr<LatestText>& draft) {
    std::string model;
    std::string mode;
    std::string session;
    {
        std::lock_guard lock(_state_lock);
        model = _selected_model_key.empty() ? "gpt_54" : _selected_model_key;
        mode = _selected_output_mode.empty() ? "replace_memory" : _selected_output_mode;
        session = session_id;
    }
    try {
        return _service.stream_hintwell(
            transcript, session, model, mode,
            [this, draft](const std::string& so_far) {
                if (draft->offer(so_far)) {
                    QMetaObject::invokeMethod(
                        _bridge.get(),
                        [this, draft] { emit _bridge->set_hints(qs(draft->take())); },
                        Qt::QueuedConnection);
                }
            },
            [this, &model](const nlohmann::json& done) {
                std::string name;
                if (done.is_object() && done.contains("model_name") &&
                    done["model_name"].is_string()) {
                    name = done["model_name"].get<std::string>();
                }
                if (name.empty())
                    name = model;
                emit _bridge->set_status(QStringLiteral("Готово · %1").arg(qs(name)));
            },
            [this](const std::string& message) { emit _bridge->set_status(qs(message)); });
    } catch (const std::exception& error) {
        if (service_refusal(error)) {
            emit _bridge->set_status(QString::fromUtf8(error.what()));
            emit _bridge->append_log(
                QStringLiteral("API: %1").arg(QString::fromUtf8(error.what())));
        } else {
            logger.exception("stream failed");
            emit _bridge->set_status(QString::fromUtf8(error.what()));
        }
    }
    return {};
}

void OverlayWindow::_queue_transcript(const std::string& text) {
    std::lock_guard lock(_state_lock);
    _hint_queue.queue(text);
}

void OverlayWindow::_flush_pending_after_unmute() {
    std::optional<std::string> pending;
    {
        std::lock_guard lock(_state_lock);
        pending = _hint_queue.take_after_unmute(_auto_ask_enabled);
    }
    if (pending)
        _run_stream(*pending);
}

// ---- hints panel -------------------------------------------------------------

void OverlayWindow::_on_hints_clear() {
    _hint_history.clear();
    _hint_draft.clear();
    _conversation.clear();
    _hints_shown = 0;
    _hints_history_end = 0;
    hints->clear();
}

void OverlayWindow::_on_hints_begin() {
    if (!std::invoke([this] {
            std::lock_guard lock(_state_lock);
            return _targets.desktop;
        }))
        return;
    // A draft that was never committed (the panel was off at its commit).
    const std::string left_over = trim(_hint_draft);
    if (!left_over.empty()) {
        _hint_history.push_back(left_over);
        if (!_conversation.empty() && _conversation.back().hint.empty())
            _conversation.back().hint = left_over;
    }
    _hint_draft.clear();
    _render_hints_panel();
}

void OverlayWindow::_on_hints_draft(const QString& text) {
    if (!std::invoke([this] {
            std::lock_guard lock(_state_lock);
            return _targets.desktop;
        }))
        return;
    _hint_draft = text.toStdString();
    _render_hints_panel();
}

void OverlayWindow::_on_hints_commit(const QString& text) {
    if (!std::invoke([this] {
            std::lock_guard lock(_state_lock);
            return _targets.desktop;
        }))
        return;
    const std::string final_text = trim(text.isEmpty() ? _hint_draft : text.toStdString());
    _hint_draft.clear();
    if (!final_text.empty()) {
        _hint_history.push_back(final_text);
        if (!_conversation.empty() && _conversation.back().hint.empty())
            _conversation.back().hint = final_text;
    }
    _render_hints_panel();
}

// Shows exactly what setting the whole HTML (every history entry, separators,
// then the draft) would show, but edits only what changed: entries committed
// since the last render are appended, and the draft after them is replaced.
// A streamed piece thus costs the draft, not the whole history.
void OverlayWindow::_render_hints_panel(bool scroll) {
    QTextDocument* doc = hints->document();
    if (doc->isUndoRedoEnabled())
        doc->setUndoRedoEnabled(false);
    if (_hints_shown > _hint_history.size() || _hints_history_end > doc->characterCount() - 1) {
        _hints_shown = 0;  // out of step with the view: build it anew
        _hints_history_end = 0;
    }

    std::string fresh;
    for (std::size_t i = _hints_shown; i < _hint_history.size(); ++i) {
        if (i > 0)
            fresh += HINTS_SEPARATOR;
        fresh += format_hintwell_qt_html(_hint_history[i]);
    }
    std::string draft;
    if (!trim(_hint_draft).empty()) {
        if (!_hint_history.empty())
            draft = HINTS_SEPARATOR;
        draft += format_hintwell_qt_html(_hint_draft);
    }

    const auto end_position = [doc] { return doc->characterCount() - 1; };
    if (_hints_shown == 0) {
        if (!fresh.empty()) {
            hints->setHtml(qs(fresh));
            _hints_shown = _hint_history.size();
            _hints_history_end = end_position();
            if (!draft.empty()) {
                QTextCursor cursor(doc);
                cursor.movePosition(QTextCursor::End);
                cursor.insertHtml(qs(draft));
            }
        } else if (!draft.empty()) {
            hints->setHtml(qs(draft));
        } else {
            hints->clear();
        }
    } else {
        QTextCursor cursor(doc);
        cursor.beginEditBlock();
        cursor.setPosition(_hints_history_end);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        if (!fresh.empty()) {
            cursor.insertHtml(qs(fresh));
            _hints_shown = _hint_history.size();
            cursor.movePosition(QTextCursor::End);
            _hints_history_end = cursor.position();
        }
        if (!draft.empty())
            cursor.insertHtml(qs(draft));
        cursor.endEditBlock();
    }

    if (scroll)
        QTimer::singleShot(0, this, [this] { _scroll_hints_to_bottom(); });
}

void OverlayWindow::_scroll_hints_to_bottom() {
    QScrollBar* bar = hints->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void OverlayWindow::_clear_dialog() {
    const std::string token = _current_token();
    const std::string base = _current_base();
    if (token.empty() || base.empty()) {
        emit _bridge->set_status(QString::fromUtf8(SIGN_IN_FIRST));
        return;
    }
    _start_worker("clear-dialog", [this] {
        try {
            _service.clear_hintwell_dialog();
        } catch (const std::exception& error) {
            emit _bridge->set_status(QString::fromUtf8(error.what()));
            emit _bridge->append_log(
                QStringLiteral("Очистка: %1").arg(QString::fromUtf8(error.what())));
            return;
        }
        {
            std::lock_guard lock(_state_lock);
            session_id = uuid4();
        }
        emit _bridge->hints_clear();
        emit _bridge->set_transcript(QString());
        emit _bridge->set_status(QStringLiteral("Диалог очищен"));
        emit _bridge->append_log(QStringLiteral("Hintwell: память и карточки сброшены"));
    });
}

}  // namespace hintwell
