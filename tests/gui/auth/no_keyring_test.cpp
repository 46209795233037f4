// Signing in where the keyring cannot keep the token: D-Bus points at nowhere,
// so there is no Secret Service. The window stays signed in for this run and
// says that the session was not kept.
#include <gtest/gtest.h>

#include <filesystem>

#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include "auth_probe.h"
#include "state/session_store.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"

namespace hintwell::test {
namespace {

TEST(NoKeyring, SignInSaysTheSessionWasNotKept) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows protects tokens with DPAPI; no Secret Service to miss";
#endif
    qt_app();
    const TempHome home;
    standin::StandinServer server;
    AuthProbe w(server.url(), "", std::nullopt);
    StatusRecord statuses(w);
    const auto pane = [&] { return pane_lines(w, w.log); };
    ASSERT_TRUE(
        wait_for([&] { return pane().contains("Клиентский вход: бот → /web → код сюда"); }));

    w.code_edit->setText("123456");
    w.login_btn->click();
    const auto told = [&](const QStringList& lines) {
        for (const QString& line : lines) {
            if (line.startsWith("Сессия не сохранена: хранилище паролей недоступно"))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_for([&] { return told(statuses.texts); }))
        << statuses.texts.join(" | ").toStdString();
    EXPECT_TRUE(told(pane())) << pane().join(" | ").toStdString();
    // The last word in the status line, after the loads that follow the sign-in.
    EXPECT_TRUE(told({statuses.texts.back()})) << statuses.texts.join(" | ").toStdString();
    EXPECT_TRUE(pane().contains("Вошли как ID 100200300"));
    EXPECT_TRUE(w.logout_btn->isEnabled());
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

}  // namespace
}  // namespace hintwell::test
