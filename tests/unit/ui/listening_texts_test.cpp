// The listening session speaks in kinds and values; these are the words the
// window shows for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ui/listening_texts.h"

namespace hintwell {
namespace {

// The defaults let a case give only the values that its kind of status shows.
StatusEvent status_of(SessionStatus kind, std::string text = {}, double rms = 0.0) {
    return {kind, std::move(text), rms};
}

// An absent charge or duration differs from zero: the log cases below check what is printed, or
// left out, when there is none.
NoteEvent note_of(SessionNote kind, std::string text = {}, std::optional<double> charged = {},
                  std::optional<double> duration = {}) {
    return {kind, std::move(text), charged, duration};
}

// The expected texts are UTF-8 literals; decoding them here lets them be compared with the QString
// results.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

// Numbers read the same under a Russian locale, which writes "1,5".
class ListeningTextsInLocale : public ::testing::TestWithParam<const char*> {
  protected:
    // A null parameter runs the test in the locale the process already has. With a name, a locale
    // that is not installed fails here, and the fatal assertion keeps the test body from running.
    void SetUp() override {
        if (GetParam()) {
            locale_.emplace(GetParam());
            ASSERT_TRUE(locale_->active()) << GetParam() << " is not installed (scripts/setup.sh)";
        }
    }
    // A member rather than a local of SetUp, so that the locale stays in force through the test
    // body and ends with the fixture.
    std::optional<test::ScopedLocale> locale_;
};

INSTANTIATE_TEST_SUITE_P(Locales, ListeningTextsInLocale,
                         ::testing::Values(nullptr, test::RUSSIAN_LOCALE));

// The rms value is shown with three decimals and a point: 0.0123 reads 0.012 in both locales. The
// "%1" in the service's message must come out unchanged, which shows that the text is not taken
// for a format with placeholders.
TEST_P(ListeningTextsInLocale, StatusLine) {
    struct Case {
        StatusEvent event;
        const char* shown;
    };
    const Case cases[] = {
        {status_of(SessionStatus::transcribing, "", 0.0123), "STT… (rms=0.012)"},
        {status_of(SessionStatus::listening, "Monitor of Speakers"),
         "Слушаю · Monitor of Speakers"},
        {status_of(SessionStatus::queued), "В очереди…"},
        {status_of(SessionStatus::sign_in_first), "Сначала войдите кодом из бота (/web)"},
        {status_of(SessionStatus::streaming), "Стрим…"},
        {status_of(SessionStatus::done, "GPT-5.4"), "Готово · GPT-5.4"},
        // The service's words as they stand, markup and all (the label shows plain text).
        {status_of(SessionStatus::service_message, "HTTP 503: <b>занят</b> %1"),
         "HTTP 503: <b>занят</b> %1"},
        {status_of(SessionStatus::no_credits), "Недостаточно токенов для STT"},
        {status_of(SessionStatus::forced_send), "Принудительная отправка…"},
        {status_of(SessionStatus::dialog_cleared), "Диалог очищен"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_text(c.event), u(c.shown)) << c.shown;
}

// Amounts are rounded and carry no trailing zeros: 3.0 credits read "3", 0.00012345 reads
// "0.0001", and a duration of 0.004 reads "0". A missing duration drops its whole part along with
// the dot before it, while a missing charge reads as 0. Message text is appended as it stands, so
// a refusal that already begins with "STT" shows that word twice.
TEST_P(ListeningTextsInLocale, LogPane) {
    struct Case {
        NoteEvent event;
        const char* logged;
    };
    const Case cases[] = {
        {note_of(SessionNote::stt_queue_full), "STT очередь полна — кусок пропущен"},
        {note_of(SessionNote::stt_charged, "", 1.5, 4.35), "STT списано: 1.5 кред. · 4.35с"},
        {note_of(SessionNote::stt_charged, "", 3.0, std::nullopt), "STT списано: 3 кред."},
        {note_of(SessionNote::stt_charged, "", 0.00012345, 0.004),
         "STT списано: 0.0001 кред. · 0с"},
        {note_of(SessionNote::stt_charged), "STT списано: 0 кред."},
        {note_of(SessionNote::stt_refused, "STT HTTP 500: boom"), "STT: STT HTTP 500: boom"},
        {note_of(SessionNote::stt_failed, "timeout"), "STT err: timeout"},
        {note_of(SessionNote::transcript, "Привет %1"), "STT: Привет %1"},
        {note_of(SessionNote::transcript_while_muted, "Привет"), "STT (мут→очередь): Привет"},
        {note_of(SessionNote::hint_deferred), "Запрос отложен до конца текущего стрима"},
        {note_of(SessionNote::stream_refused, "Лимит"), "API: Лимит"},
        {note_of(SessionNote::sign_in_needed),
         "STT идёт через API бота — нужен вход (кредиты списываются с аккаунта)"},
        {note_of(SessionNote::clear_failed, "Сервис занят"), "Очистка: Сервис занят"},
        {note_of(SessionNote::dialog_cleared), "Hintwell: память и карточки сброшены"},
        {note_of(SessionNote::force_send_muted),
         "Ctrl+Enter: сейчас мут (Ctrl+Space) — отпустите, затем повторите"},
        {note_of(SessionNote::force_sent), "Ctrl+Enter: фраза принудительно в STT→ИИ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(note_text(c.event), u(c.logged)) << c.logged;
}

// Each change gives two texts, one for the log and one for the status line. The status names the
// new device, except when the server is lost, where it repeats the log.
TEST(ListeningTexts, WhatTheCaptureDidByItself) {
    struct Case {
        CaptureChange::Kind kind;
        const char* old_label;
        const char* new_label;
        const char* logged;
        const char* status;  // empty: the status line stays
    };
    const Case cases[] = {
        {CaptureChange::Kind::device_switched, "Speakers", "Headphones",
         "Устройство вывода сменилось: Speakers → Headphones", "Слушаю · Headphones"},
        {CaptureChange::Kind::server_lost, "Headphones", "",
         "Захват: звуковой сервер недоступен — переподключаюсь…",
         "Захват: звуковой сервер недоступен — переподключаюсь…"},
        {CaptureChange::Kind::resumed, "Headphones", "Headphones", "Устройство: Headphones",
         "Слушаю · Headphones"},
        {CaptureChange::Kind::chosen_device_lost, "USB headset", "Speakers",
         "Выбранное устройство больше не найдено: USB headset — выбрано автоматически",
         "Слушаю · Speakers"},
        // Nothing took its place yet: the log says so, the status line waits.
        {CaptureChange::Kind::chosen_device_lost, "USB headset", "",
         "Выбранное устройство больше не найдено: USB headset — выбрано автоматически", ""},
    };
    for (const auto& c : cases) {
        // Filled field by field, so the case table does not depend on the order of the members in
        // CaptureChange.
        CaptureChange change;
        change.kind = c.kind;
        change.old_label = c.old_label;
        change.new_label = c.new_label;
        const CaptureChangeTexts texts = capture_change_texts(change);
        EXPECT_EQ(texts.log, u(c.logged));
        // The statuses of several cases look alike, so the log text is added to tell which case
        // failed.
        EXPECT_EQ(texts.status, u(c.status)) << c.logged;
    }
}

TEST(ListeningTexts, ListeningStarted) {
    // The full set of lines for a device that is not a microphone, in order. The variants below
    // are checked as this list plus one line, so a change of wording is made here once.
    const QStringList usual = {
        "Устройство: Monitor of Speakers",
        u("VAD: фраза → пауза ~0.7с или max 14с → Whisper → ИИ (хвост при Стоп тоже уходит)"),
        u("STT: через API бота (Whisper + списание кредитов, наценка как у моделей)"),
        u("Хоткей: Ctrl+Space — мут Hintwell; Ctrl+Enter — сразу отправить фразу в ИИ"),
    };
    ListeningStarted started{"Monitor of Speakers", DeviceKind::wasapi_loopback, false};
    // An entry name is passed although nothing is missing, to show that the name alone adds no
    // line.
    EXPECT_EQ(listening_started_lines(started, "USB headset"), usual)
        << "a chosen device that is there is not named";
    EXPECT_EQ(listening_status(u("Monitor of Speakers")), u("Слушаю · Monitor of Speakers"));

    // The chosen device was gone: named first, by its entry in the list.
    started.chosen_missing = true;
    QStringList lines = listening_started_lines(started, "USB headset");
    // Fatal, because front() below needs a list that is not empty.
    ASSERT_EQ(lines.size(), usual.size() + 1);
    EXPECT_EQ(lines.front(),
              u("Выбранное устройство больше не найдено: USB headset — выбрано автоматически"));
    // With the added first line cut off, the rest must equal the usual lines in the same order.
    EXPECT_EQ(lines.mid(1), usual);

    // A microphone may not hear the other side: warned last.
    started = ListeningStarted{"Микрофон", DeviceKind::mic, false};
    // The empty entry name means that no chosen device is in play, so the one extra line can only
    // be the microphone warning.
    lines = listening_started_lines(started, {});
    ASSERT_EQ(lines.size(), usual.size() + 1);
    EXPECT_EQ(lines.front(), u("Устройство: Микрофон"));
    // Leaves out the device line in front and the warning at the end: of the five lines, the three
    // in the middle must be the usual ones.
    EXPECT_EQ(lines.mid(1, usual.size() - 1), usual.mid(1));
    // Only the opening words are compared, so the advice after them can be reworded without
    // touching this test. On a failure the whole line is printed.
    EXPECT_TRUE(lines.back().startsWith(u("Внимание: выбран микрофон — собеседника из звонка")))
        << lines.back().toStdString();
}

TEST(ListeningTexts, DeviceList) {
    CaptureTarget monitor;
    monitor.key = "pulse_mon:alsa_output.analog";
    monitor.label = "[LOOPBACK] Speakers";
    CaptureTarget mic;
    mic.key = "in:default";
    mic.label = "[MIC] Default input";

    DeviceListing listing;
    listing.targets = {monitor, mic};
    listing.far_side_capture = true;
    // An entry is the label followed by the key, in the order of the targets. With far-side
    // capture present, no warning is put in front.
    EXPECT_EQ(device_entries(listing),
              (std::vector<DeviceEntry>{{"[LOOPBACK] Speakers", "pulse_mon:alsa_output.analog"},
                                        {"[MIC] Default input", "in:default"}}));

    // Nothing hears the other side: a warning first, which selects nothing real.
    listing.targets = {mic};
    listing.far_side_capture = false;
    // This name is filled into the warning as the first of the things that would help.
    listing.loopback_name = "PulseAudio monitor";
    // The warning carries WARN_DEVICE as its key, which sets it apart from the entry of a failed
    // listing, which has no key at all. The microphone stays selectable below it.
    EXPECT_EQ(device_entries(listing),
              (std::vector<DeviceEntry>{
                  {u("⚠ Нет захвата — нужен PulseAudio monitor / Stereo Mix / VB-Cable"),
                   QString::fromUtf8(WARN_DEVICE)},
                  {"[MIC] Default input", "in:default"}}));

    // A failed listing: one entry with the reason, no key, nothing else.
    listing.error = "PulseAudio: the server did not answer within 5 s";
    EXPECT_EQ(device_entries(listing),
              (std::vector<DeviceEntry>{
                  {u("(нет устройств: PulseAudio: the server did not answer within 5 s)"),
                   std::nullopt}}));
}

}  // namespace
}  // namespace hintwell
