// What start-up leaves until after the window's first paint: the application
// icon, the saved token's read from the keyring and, with a token, the
// session check. Each still runs once, before what needs it, and what needs a
// token still on its way waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include "app/startup.h"
#include "audio/audio_capture.h"
#include "client/routes.h"
#include "common/base64.h"
#include "gui/pipeline/pipeline_probe.h"
#include "state/session_store.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"
#include "ui/overlay.h"

namespace hintwell::test {
namespace {

constexpr const char* TOKEN = "standin-token";
using routes::AUTH_ME;
using routes::TRANSCRIBE;
constexpr const char* SIGNED_OUT = "Не выполнен вход — нужен код из бота (/web)";

void run_events_for(int ms) {
    wait_for([] { return false; }, ms);
}

// Calls `seen` at the first paint of the window's panel.
class FirstPaintWatch : public QObject {
  public:
    FirstPaintWatch(QMainWindow& window, std::function<void()> seen)
        : seen_(std::move(seen)), panel_(window.centralWidget()) {
        panel_->installEventFilter(this);
    }
    bool painted() const { return painted_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == panel_ && event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            seen_();
        }
        return false;
    }

  private:
    std::function<void()> seen_;
    QObject* panel_;
    bool painted_ = false;
};

bool shows_label(const QWidget& window, const QString& text) {
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (label->text() == text)
            return true;
    }
    return false;
}

QPushButton* button(const QWidget& window, const QString& text) {
    for (QPushButton* b : window.findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

bool shows_address(const QWidget& window, const std::string& address) {
    for (const QLineEdit* edit : window.findChildren<QLineEdit*>()) {
        if (edit->text() == QString::fromStdString(address))
            return true;
    }
    return false;
}

class StartupGui : public ::testing::Test {
  protected:
    void SetUp() override {
        qt_app();
        QApplication::setWindowIcon(QIcon());
    }
    TempHome home_;
};

TEST_F(StartupGui, TheApplicationIconFollowsTheFirstPaintAndTheWindowTakesIt) {
    OverlayWindow window("http://127.0.0.1:9", "", std::nullopt);
    set_app_icon_after_first_paint(window);
    bool icon_at_paint = true;
    const FirstPaintWatch watch(window,
                                [&] { icon_at_paint = !QApplication::windowIcon().isNull(); });
    window.show();

    ASSERT_TRUE(wait_for([&] { return !QApplication::windowIcon().isNull(); }))
        << "no application icon (assets beside the test?)";
    EXPECT_TRUE(watch.painted());
    EXPECT_FALSE(icon_at_paint) << "the icon was decoded before the first frame";
    // The window's own steps after the paint take the application's icon,
    // decoded once, rather than reading the file again.
    ASSERT_TRUE(wait_for([&] { return !window.windowIcon().isNull(); }));
    EXPECT_EQ(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
}

TEST_F(StartupGui, AShownWindowWithATokenChecksItsSessionOnceAfterItsFirstPaint) {
    standin::StandinServer server;
    OverlayWindow window(server.url(), TOKEN, std::nullopt);
    std::size_t checks_at_paint = 99;
    const FirstPaintWatch watch(window, [&] { checks_at_paint = server.requests(AUTH_ME).size(); });
    window.show();

    ASSERT_TRUE(wait_for([&] { return !server.requests(AUTH_ME).empty(); }))
        << "the session was never checked";
    EXPECT_TRUE(watch.painted());
    EXPECT_EQ(checks_at_paint, 0u);
    run_events_for(1500);  // past the fallback below
    EXPECT_EQ(server.requests(AUTH_ME).size(), 1u);
}

TEST_F(StartupGui, AShownWindowThatNeverPaintsStillChecksItsSessionASecondLater) {
    standin::StandinServer server;
    OverlayWindow window(server.url(), TOKEN, std::nullopt);
    window.setUpdatesEnabled(false);  // shown, but no paint comes
    const FirstPaintWatch watch(window, [] {});
    window.show();

    run_events_for(500);
    ASSERT_FALSE(watch.painted()) << "the case needs a window that does not paint";
    EXPECT_TRUE(server.requests(AUTH_ME).empty()) << "checked before the paint it waits for";
    ASSERT_TRUE(wait_for([&] { return !server.requests(AUTH_ME).empty(); }, 3000))
        << "a window that never painted never checked its session";
    run_events_for(300);
    EXPECT_EQ(server.requests(AUTH_ME).size(), 1u);
}

TEST_F(StartupGui, AWindowNotShownOrWithoutATokenDoesNotWaitForAPaint) {
    standin::StandinServer server;
    {
        const OverlayWindow never_shown(server.url(), TOKEN, std::nullopt);
        EXPECT_TRUE(wait_for([&] { return !server.requests(AUTH_ME).empty(); }, 500))
            << "a window never shown waited for a paint";
    }
    // Without a token nothing is loaded: the sign-in prompt comes at once.
    OverlayWindow signed_out(server.url(), "", std::nullopt);
    signed_out.setUpdatesEnabled(false);
    signed_out.show();
    EXPECT_TRUE(wait_for(
        [&] { return shows_label(signed_out, QStringLiteral("Войдите кодом из Telegram (/web)")); },
        500));
}

// ---- a saved token still in the keyring when the window is made ---------------

// Start-up's reads over the test's keyring, the token's read held until
// `keyring` opens: a keyring that answers after the window is up.
std::unique_ptr<StartupReads> reads_with_slow_keyring(Gate& keyring, std::atomic<bool>& asked,
                                                      const std::string& env_base,
                                                      const std::string& env_token) {
    StartupReads::Steps steps;
    steps.read_token = [&keyring, &asked](const StoredSession& stored) {
        asked = true;
        keyring.wait();
        return unprotect_session(stored);
    };
    return std::make_unique<StartupReads>(env_base, env_token, std::move(steps),
                                          [](const StartupConfig&) {});
}

// The first frame is the saved session's, as ever; the keyring is asked
// once it is out, and the session is checked once, with the token it gave.
TEST_F(StartupGui, ATokenTheKeyringGivesAfterTheFirstPaintIsCheckedOnceWithIt) {
    standin::StandinServer server;
    ASSERT_FALSE(save_session(server.url(), TOKEN, 4242).has_value()) << "no keyring to save into";
    Gate keyring;
    std::atomic<bool> asked = false;
    const auto reads = reads_with_slow_keyring(keyring, asked, "http://127.0.0.1:9", "");
    const std::unique_ptr<OverlayWindow> window(make_overlay_window(*reads));
    EXPECT_TRUE(shows_label(*window, QStringLiteral("Вход: ID 4242")));
    EXPECT_TRUE(shows_address(*window, server.url()));
    EXPECT_TRUE(button(*window, QStringLiteral("Выйти"))->isEnabled());
    EXPECT_FALSE(button(*window, QStringLiteral("Войти"))->isEnabled());

    bool asked_at_paint = true;
    const FirstPaintWatch watch(*window, [&] { asked_at_paint = asked; });
    window->show();
    ASSERT_TRUE(wait_for([&] { return asked.load(); })) << "the keyring was never asked";
    EXPECT_TRUE(watch.painted());
    EXPECT_FALSE(asked_at_paint) << "the keyring was asked before the first frame";
    run_events_for(300);
    EXPECT_TRUE(server.requests(AUTH_ME).empty()) << "checked before the token came";
    EXPECT_TRUE(shows_label(*window, QStringLiteral("Вход: ID 4242")));

    keyring.open();
    ASSERT_TRUE(wait_for(
        [&] { return shows_label(*window, QStringLiteral("Вход: ID 100200300 · 150 кред.")); }));
    run_events_for(1200);  // past the window's fallback for a paint that never comes
    const auto checks = server.requests(AUTH_ME);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].header("Authorization"), std::string("Bearer ") + TOKEN);
}

// The saved token cannot be read after all (its keyring item is gone): the
// window ends as a start without a saved session does, the environment's
// address and token in use, the session file left as it was.
TEST_F(StartupGui, AKeyringThatFailsLateLeavesTheWindowAsAStartWithoutTheSession) {
    struct Case {
        const char* name;
        std::string env_token;
        QString account;
        QString status;  // when nothing overwrites it (the settings' loads do)
        std::size_t checks;
    };
    const Case cases[] = {
        {"the environment's token", TOKEN, QStringLiteral("Вход: ID 100200300 · 150 кред."), {}, 1},
        {"no token at all", "", QString::fromUtf8(SIGNED_OUT),
         QStringLiteral("Войдите кодом из Telegram (/web)"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        standin::StandinServer server;
        const std::string saved_address = "http://127.0.0.1:9";
        std::filesystem::create_directories(session_dir());
        write_text(session_file(),
                   R"({"api_base": ")" + saved_address + R"(", "token_protected": ")" +
                       base64_encode("hintwell-secret-service:0123456789abcdef0123456789abcdef") +
                       R"(", "chat_id": 1})");
        Gate keyring;
        std::atomic<bool> asked = false;
        const auto reads = reads_with_slow_keyring(keyring, asked, server.url(), c.env_token);
        const std::unique_ptr<OverlayWindow> window(make_overlay_window(*reads));
        window->show();
        ASSERT_TRUE(wait_for([&] { return asked.load(); }));
        // The saved session's look until the keyring answers: unavoidable,
        // short of waiting for the keyring before the first frame.
        EXPECT_TRUE(shows_label(*window, QStringLiteral("Вход: ID 1")));
        EXPECT_TRUE(shows_address(*window, saved_address));

        keyring.open();
        ASSERT_TRUE(wait_for([&] { return shows_label(*window, c.account); }));
        if (!c.status.isEmpty()) {
            EXPECT_TRUE(wait_for([&] { return shows_label(*window, c.status); }));
        }
        EXPECT_TRUE(shows_address(*window, server.url()));
        EXPECT_EQ(button(*window, QStringLiteral("Войти"))->isEnabled(), c.env_token.empty());
        run_events_for(300);
        EXPECT_EQ(server.requests(AUTH_ME).size(), c.checks);
        EXPECT_TRUE(std::filesystem::exists(session_file()));
    }
}

// What a user asks for before the token is there waits for it, and goes
// with it: "Слушать" is not ready meanwhile (as while a capture opens) and
// then listens; "Выйти" tells the service with that token. Without a token
// after all, the listen press meets the sign-in prompt as it would have.
class TokenOnItsWay : public StartupGui {
  protected:
    PipelineProbe& window() {
        w_ = std::make_unique<PipelineProbe>(server_.url(), "", 4242);
        w_->expect_saved_token();
        w_->listening_panel().set_devices_listed();
        // One loopback device of the fake sound system.
        w_->fakes.loopback->is_available = false;
        w_->fakes.standard->listing.devices = {std_device(0, "Stereo Mix (HD Audio)", 1, 1)};
        w_->fakes.standard->listing.hostapi_names = {{1, "MME"}};
        w_->fakes.standard->default_rates[0] = 16000.0;
        return *w_;
    }
    void TearDown() override {
        if (w_ && w_->session().listening())
            w_->listening_panel().shutdown_capture(false);
        w_.reset();
    }
    QString status() const { return w_->status_lbl->text(); }

    standin::StandinServer server_;
    std::unique_ptr<PipelineProbe> w_;
};

TEST_F(TokenOnItsWay, ListeningPressedMeanwhileStartsOnceTheTokenIsThere) {
    auto& w = window();
    w.listen_btn->click();
    run_events_for(200);
    EXPECT_FALSE(w.listen_btn->isEnabled()) << "the button looked ready while it waited";
    EXPECT_FALSE(w.capture_settings) << "a capture opened without a token";
    EXPECT_NE(status(), "Сначала войдите кодом из бота (/web)");
    w.listen_btn->click();  // a second press while it waits starts nothing more

    w.take_saved_session(server_.url(), TOKEN, 4242);
    ASSERT_TRUE(wait_for([&] { return w.listen_btn->text() == "Стоп"; }));
    EXPECT_TRUE(w.listening());
    ASSERT_TRUE(wait_for([&] { return w.listen_btn->isEnabled(); }));
    const std::string wav = float_to_wav_bytes(std::vector<float>(16000, 0.05f));
    std::thread collector([&] { w.session().on_utterance(wav, 0.05); });
    collector.join();
    const auto upload = server_.wait_for_request(TRANSCRIBE, std::chrono::seconds(10));
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->header("Authorization"), std::string("Bearer ") + TOKEN);
}

TEST_F(TokenOnItsWay, ListeningPressedMeanwhileMeetsTheSignInPromptWhenNoTokenCame) {
    auto& w = window();
    w.listen_btn->click();
    w.take_saved_session(server_.url(), "", std::nullopt);
    ASSERT_TRUE(wait_for([&] { return status() == "Сначала войдите кодом из бота (/web)"; }));
    EXPECT_FALSE(w.listening());
    EXPECT_FALSE(w.capture_settings);
    EXPECT_TRUE(w.listen_btn->isEnabled());
    EXPECT_EQ(w.account_lbl->text(), SIGNED_OUT);
}

TEST_F(TokenOnItsWay, SignOutMeanwhileTellsTheServiceWithTheTokenAndChecksNothing) {
    ASSERT_FALSE(save_session(server_.url(), TOKEN, 4242).has_value()) << "no keyring to save into";
    auto& w = window();
    w.listen_btn->click();
    w.logout_btn->click();
    run_events_for(200);
    EXPECT_TRUE(server_.requests().empty()) << "something went out without the token";

    w.take_saved_session(server_.url(), TOKEN, 4242);
    ASSERT_TRUE(wait_for([&] { return status() == "Вышли из аккаунта"; }));
    const auto logout = server_.requests(routes::AUTH_LOGOUT);
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].header("Authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_TRUE(server_.requests(AUTH_ME).empty()) << "a session signed out was checked";
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_EQ(w.account_lbl->text(), SIGNED_OUT);
    run_events_for(200);
    EXPECT_FALSE(w.listening()) << "the listen press outlived the sign-out";
    EXPECT_TRUE(w.listen_btn->isEnabled());
}

}  // namespace
}  // namespace hintwell::test
