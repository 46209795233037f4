/*
 * Turns the listening session's typed reports into the Russian text the window shows. Status, note
 * and capture-change reports each go through a switch on their kind, which picks a fixed sentence
 * and fills in the report's label, text or numbers. The start of listening becomes a list of log
 * lines, and a device listing becomes entries of text and key. Wording used in several places sits
 * in small helpers, so a source or a lost device reads the same wherever it is named. The
 * functions keep no state between calls.
 */
#include "ui/listening_texts.h"

#include <string>

#include "common/number_text.h"
#include "ui/qt_text.h"

namespace hintwell {

// The header's extern declaration gives this const external linkage; without that include it would
// be private to this file and other users would fail to link.
const QString MUTE_STATUS = QStringLiteral("Мут Hintwell (Ctrl+Space) — собеседник вас слышит");

QString status_text(const StatusEvent& status) {
    switch (status.kind) {
        case SessionStatus::transcribing:
            // Fixed notation with three decimals: an rms of 0.01234 reads "STT… (rms=0.012)".
            return QStringLiteral("STT… (rms=%1)").arg(status.rms, 0, 'f', 3);
        case SessionStatus::listening:
            return listening_status(qs(status.text));
        case SessionStatus::queued:
            return QStringLiteral("В очереди…");
        case SessionStatus::sign_in_first:
            return QStringLiteral("Сначала войдите кодом из бота (/web)");
        case SessionStatus::streaming:
            return QStringLiteral("Стрим…");
        case SessionStatus::done:
            return QStringLiteral("Готово · %1").arg(qs(status.text));
        case SessionStatus::service_message:
            return qs(status.text);
        case SessionStatus::no_credits:
            return QStringLiteral("Недостаточно токенов для STT");
        case SessionStatus::forced_send:
            return QStringLiteral("Принудительная отправка…");
        case SessionStatus::dialog_cleared:
            return QStringLiteral("Диалог очищен");
    }
    // Reached only by a value no case names, and gives an empty string. With no default label
    // above, compilers that check enum switches can point out an enumerator left without a case.
    return {};
}

QString note_text(const NoteEvent& note) {
    switch (note.kind) {
        case SessionNote::stt_queue_full:
            return QStringLiteral("STT очередь полна — кусок пропущен");
        // The braces are needed: a jump to a later case may not pass the initialization of `line`.
        case SessionNote::stt_charged: {
            std::string line =
                "STT списано: " + decimal_text(note.charged_credits.value_or(0), 4) + " кред.";
            // A missing charge is written as 0, but a missing duration drops its part of the line.
            // The test is on presence, so a duration of 0 is still written.
            if (note.duration_seconds)
                line += " · " + decimal_text(*note.duration_seconds, 2) + "с";
            return qs(line);
        }
        // Both kinds share one wording, so the log line alone does not tell a refusal from a
        // transcript.
        case SessionNote::stt_refused:
        case SessionNote::transcript:
            return QStringLiteral("STT: %1").arg(qs(note.text));
        case SessionNote::stt_failed:
            return QStringLiteral("STT err: %1").arg(qs(note.text));
        case SessionNote::transcript_while_muted:
            return QStringLiteral("STT (мут→очередь): %1").arg(qs(note.text));
        case SessionNote::hint_deferred:
            return QStringLiteral("Запрос отложен до конца текущего стрима");
        case SessionNote::stream_refused:
            return QStringLiteral("API: %1").arg(qs(note.text));
        case SessionNote::sign_in_needed:
            return QStringLiteral(
                "STT идёт через API бота — нужен вход (кредиты списываются с аккаунта)");
        case SessionNote::clear_failed:
            return QStringLiteral("Очистка: %1").arg(qs(note.text));
        case SessionNote::dialog_cleared:
            return QStringLiteral("Hintwell: память и карточки сброшены");
        case SessionNote::force_send_muted:
            return QStringLiteral(
                "Ctrl+Enter: сейчас мут (Ctrl+Space) — отпустите, затем повторите");
        case SessionNote::force_sent:
            return QStringLiteral("Ctrl+Enter: фраза принудительно в STT→ИИ");
    }
    return {};
}

QString listening_status(const QString& label) {
    return QStringLiteral("Слушаю · %1").arg(label);
}

namespace {

// Serves both a chosen device lost while listening and one already missing at the start.
QString chosen_device_gone(const QString& label) {
    return QStringLiteral("Выбранное устройство больше не найдено: %1 — выбрано автоматически")
        .arg(label);
}

}  // namespace

CaptureChangeTexts capture_change_texts(const CaptureChange& change) {
    const QString now = qs(change.new_label);
    switch (change.kind) {
        case CaptureChange::Kind::device_switched:
            // Both labels go into one arg call, which replaces in a single pass: a "%2" inside the
            // old device's name stays as it is, where chained calls would overwrite it.
            return {QStringLiteral("Устройство вывода сменилось: %1 → %2")
                        .arg(qs(change.old_label), now),
                    listening_status(now)};
        case CaptureChange::Kind::server_lost: {
            const QString line =
                QStringLiteral("Захват: звуковой сервер недоступен — переподключаюсь…");
            return {line, line};
        }
        case CaptureChange::Kind::resumed:
            return {QStringLiteral("Устройство: %1").arg(now), listening_status(now)};
        // The old label names the lost device. With an empty new label only the log gets a line;
        // with new label "B" the status becomes "Слушаю · B".
        case CaptureChange::Kind::chosen_device_lost:
            return {chosen_device_gone(qs(change.old_label)),
                    now.isEmpty() ? QString() : listening_status(now)};
    }
    return {};
}

// Gives four lines at least and six at most: the missing-device line goes first and the microphone
// warning last. `chosen_label` is read only when the chosen device is missing.
QStringList listening_started_lines(const ListeningStarted& started, const QString& chosen_label) {
    QStringList lines;
    if (started.chosen_missing)
        lines << chosen_device_gone(chosen_label);
    lines << QStringLiteral("Устройство: %1").arg(qs(started.label))
          << QStringLiteral(
                 "VAD: фраза → пауза ~0.7с или max 14с → Whisper → ИИ (хвост при Стоп тоже уходит)")
          << QStringLiteral(
                 "STT: через API бота (Whisper + списание кредитов, наценка как у моделей)")
          << QStringLiteral(
                 "Хоткей: Ctrl+Space — мут Hintwell; Ctrl+Enter — сразу отправить фразу в ИИ");
    if (started.kind == DeviceKind::mic) {
        lines << QStringLiteral(
            "Внимание: выбран микрофон — собеседника из звонка может не быть. Выберите LOOPBACK "
            "наушников (общий захват того, что играет).");
    }
    return lines;
}

std::vector<DeviceEntry> device_entries(const DeviceListing& listing) {
    std::vector<DeviceEntry> entries;
    if (listing.error) {
        // An error replaces the whole list, so targets are not looked at. The empty braces leave
        // the key absent, which differs from a key holding an empty string.
        entries.push_back({QStringLiteral("(нет устройств: %1)").arg(qs(*listing.error)), {}});
        return entries;
    }
    if (!listing.far_side_capture) {
        // The warning goes ahead of the targets and, unlike the error entry, carries a key, so
        // code reading the selection must compare it with WARN_DEVICE before taking it for a
        // device.
        entries.push_back({QStringLiteral("⚠ Нет захвата — нужен %1 / Stereo Mix / VB-Cable")
                               .arg(qs(listing.loopback_name)),
                           QString::fromUtf8(WARN_DEVICE)});
    }
    for (const auto& target : listing.targets)
        entries.push_back({qs(target.label), qs(target.key)});
    return entries;
}

}  // namespace hintwell
